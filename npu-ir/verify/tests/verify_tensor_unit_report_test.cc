// The tensor-unit kinds' refusals: the record checks' texts under the records' debug forms.
#include "verify_tu_records.h"

namespace npu_ir::testing {
namespace {

// The tensor-unit kinds hand their records to the records' own checks: the check's text is the
// root of the report and the record's multi-line debug form its one added layer.
TEST(VerifyTensorUnitKinds, RefusalsKeepTheCheckTextUnderTheRecord) {
  Tensors t;
  const TensorIndex low = t.low(4, 8, 32);
  // A 2048-byte producer against a 1024-byte consumer.
  auto incompatible = [](const char* producer, const npu_ir_common::BufferShape& shape, const char* consumer) {
    return std::string("incompatible shape\n") + producer + ": " + shape.to_string() + ", type i8\n" + consumer +
           ": " + tu::slice_shape(16, 16).to_string() + ", type i8\n 2048 vs. 1024";
  };
  struct Case {
    OperatorOption option;
    std::string root;
    std::string context;
  };
  op::LowLevelTuOps units{{low}, low, {tu::vantorin_records::tensor_unit(config()), broken_unit()}};
  op::OstrelCommand ostrel_exec{{low}, {}, low, OstrelCommandRecord::TuExec{broken_ostrel_command()}};
  op::OstrelCommand ostrel_store{{low}, {}, low, OstrelCommandRecord::StoTrf{oversized_ostrel_store()}};
  op::VantorinCommand exec, store, vector_store;
  for (op::VantorinCommand* k : {&exec, &store, &vector_store}) {
    k->outputs = {low};
    k->sram_inputs = {low};
  }
  exec.inner = VantorinCommandRecord::TuExec{dual_channel_command()};
  store.inner = VantorinCommandRecord::StoTrf{misplaced_vantorin_store()};
  vector_store.inner = VantorinCommandRecord::StoVrf{misplaced_vector_store()};
  const Case cases[] = {
      {units, incompatible("self.commit_unit.output_shape()?", tu::slice_shape(), "self.output_shape().clone()"),
       npu_utils::pretty_string(units.inner)},
      {ostrel_exec,
       incompatible("self.fetch_unit.fetch_network.output_shape()",
                    tu::ostrel_records::fetch_network(config()).output_shape(), "self.commit_unit.input_shape().clone()"),
       npu_utils::pretty_string(broken_ostrel_command())},
      {ostrel_store, "fetch_size(65535) >= u16::MAX(65535)", npu_utils::pretty_string(oversized_ostrel_store())},
      {exec, "Dual channel usage should be consistent throughout CommandTuExec (tu_exec: 2, fetch_network: 1)",
       npu_utils::pretty_string(dual_channel_command())},
      {store, "rf_offset 4 % mac_width " + std::to_string(config().mac_width) + " == 0",
       npu_utils::pretty_string(misplaced_vantorin_store())},
      {vector_store, "rf_offset 4 % ve_processing_width " + std::to_string(config().ve_max_access_width * 4) + " == 0",
       npu_utils::pretty_string(misplaced_vector_store())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option.variant_name());
    const npu_utils::ErrorReport r = report_of(c.option, t.map);
    ASSERT_EQ(r.chain().size(), 2u) << r.debug_text();
    EXPECT_EQ(r.root_message(), c.root);
    EXPECT_EQ(r.chain()[0], c.context);
  }
  // The contraction's check reports with its own layers and gets none from the rule.
  op::LowLevelTuContraction k{{low}, low, contraction()};
  k.inner.slice[0].is_contraction = true;
  const npu_utils::ErrorReport r = report_of(k, t.map);
  EXPECT_EQ(r.root_message(), "invalid hadamard axes");
  EXPECT_EQ(r.chain()[0], npu_utils::display_string(k.inner));
}

}  // namespace
}  // namespace npu_ir::testing
