// The compact codecs of the records listed in the headers below, instantiated once for every unit
// that stores or reads them.
#include "npu_ir/tu_ops/contraction.h"
#include "npu_ir/tu_ops/ostrel/commit_unit.h"
#include "npu_ir/tu_ops/ostrel/dot_product_engine.h"
#include "npu_ir/tu_ops/ostrel/feed_buffer.h"
#include "npu_ir/tu_ops/ostrel/fetch_network.h"
#include "npu_ir/tu_ops/ostrel/fetch_sequencer.h"
#include "npu_ir/tu_ops/ostrel/global_adder_tree.h"
#include "npu_ir/tu_ops/ostrel/load_register_file.h"
#include "npu_ir/tu_ops/ostrel/operation_unit.h"
#include "npu_ir/tu_ops/ostrel/tensor_register_file_sequencer.h"
#include "npu_ir/tu_ops/ostrel/transpose_engine.h"
#include "npu_ir/tu_ops/sequencer.h"
#include "npu_ir/tu_ops/valid_count_generator.h"
#include "npu_ir/tu_ops/vantorin/cast_compaction.h"
#include "npu_ir/tu_ops/vantorin/commit_unit.h"
#include "npu_ir/tu_ops/vantorin/dot_product_engine.h"
#include "npu_ir/tu_ops/vantorin/execution_context.h"
#include "npu_ir/tu_ops/vantorin/feed_buffer.h"
#include "npu_ir/tu_ops/vantorin/fetch_network.h"
#include "npu_ir/tu_ops/vantorin/fetch_sequencer.h"
#include "npu_ir/tu_ops/vantorin/global_adder_tree.h"
#include "npu_ir/tu_ops/vantorin/load_register_file.h"
#include "npu_ir/tu_ops/vantorin/load_tensor_register_file.h"
#include "npu_ir/tu_ops/vantorin/local_vector_reduce_tree.h"
#include "npu_ir/tu_ops/vantorin/operation_unit.h"
#include "npu_ir/tu_ops/vantorin/tensor_register_file_sequencer.h"
#include "npu_ir/tu_ops/vantorin/transpose_engine.h"
#include "npu_ir/tu_ops/vantorin/vector_engine.h"
#include "npu_ir/tu_ops/vantorin/vector_register_file.h"

// Expands one record-list macro per included header, passing NPU_INSTANTIATE_COMPACT as the action
// to apply to the list. The lists themselves live with the record definitions, so a record added
// to an existing list is picked up here without an edit, while a new list needs both its include
// above and a line below. The lines do not depend on each other's order. An instantiation must not
// be repeated in another source file, because C++ allows only one explicit instantiation
// definition of a given specialization in a program.
NPU_RECORDS_TU_OPS_CONTRACTION(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_COMMIT_UNIT(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_DOT_PRODUCT_ENGINE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_FEED_BUFFER(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_FETCH_NETWORK(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_FETCH_SEQUENCER(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_GLOBAL_ADDER_TREE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_LOAD_REGISTER_FILE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_OPERATION_UNIT(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_TENSOR_REGISTER_FILE_SEQUENCER(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_OSTREL_TRANSPOSE_ENGINE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_SEQUENCER(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VALID_COUNT_GENERATOR(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_CAST_COMPACTION(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_COMMIT_UNIT(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_DOT_PRODUCT_ENGINE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_EXECUTION_CONTEXT(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_FEED_BUFFER(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_FETCH_NETWORK(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_FETCH_SEQUENCER(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_GLOBAL_ADDER_TREE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_LOAD_REGISTER_FILE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_LOAD_TENSOR_REGISTER_FILE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_LOCAL_VECTOR_REDUCE_TREE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_OPERATION_UNIT(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_TENSOR_REGISTER_FILE_SEQUENCER(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_TRANSPOSE_ENGINE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_ENGINE(NPU_INSTANTIATE_COMPACT)
NPU_RECORDS_TU_OPS_VANTORIN_VECTOR_REGISTER_FILE(NPU_INSTANTIATE_COMPACT)
