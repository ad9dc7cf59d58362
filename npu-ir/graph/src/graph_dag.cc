// Graph snapshots to the graph's DAG log.
#include "npu_ir/graph.h"
#include "npu_ir/operator_dot.h"
#include "npu_utils/graphviz.h"

namespace npu_ir {

void Graph::log_to_dag(std::string_view label) const {
  npu_utils::GraphvizLogger writer = dag_writer();
  writer.dump(*this, label);
  // Snapshots never fail their caller: flush drops its own write errors.
  writer.flush();
}

}  // namespace npu_ir
