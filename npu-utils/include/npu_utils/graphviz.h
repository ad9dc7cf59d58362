// Graphviz writing helpers: DOT and HTML-label escaping, HTML tables, the graph logger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "npu_utils/graphviz_logger.h"
#include "npu_utils/graphviz_text.h"

namespace npu_utils {

// Collects Graphviz clusters of graphs and writes them into one DOT file.
class DagWriter {
 public:
  DagWriter() = default;
  DagWriter(const DagWriter&) = delete;
  DagWriter& operator=(const DagWriter&) = delete;
  // Writes the file a last time; failures are discarded.
  ~DagWriter();

  uint64_t count = 0;
  std::filesystem::path path;
  std::string body;
  bool enabled = false;

  // Writes the file: nothing when count is 0; else creates missing parent directories
  // (failures ignored), then writes "digraph DAG {\nrankdir=TB;\n", body and "}\n".
  // Throws npu::Error on open or write failures.
  void write_file() const;

  // The file text that write_file writes.
  std::string file_text() const;
};

struct GraphvizLogger::Shared {
  std::mutex mutex;
  DagWriter writer;
};

template <class F>
void GraphvizLogger::dump_with(std::string_view title, F&& write_cluster) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  DagWriter& w = shared_->writer;
  if (!w.enabled) return;
  std::string name = "graph" + std::to_string(w.count);
  write_cluster(w.body, name, std::string(title));
  w.count += 1;
}

template <class Graph>
void GraphvizLogger::dump(const Graph& graph, std::string_view title) {
  dump_with(title, [&](std::string& body, const std::string& name, const std::string& label) {
    write_dot_cluster(graph, body, name, label);
  });
}

template <class Graph>
void GraphvizLogger::dump_dfg(const Graph& graph) {
  dump(graph, "DFG");
}

template <class F>
auto GraphvizLogger::with_writer(F&& f) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return f(shared_->writer);
}

}  // namespace npu_utils
