// The graph logger's handle, apart from the writer it shares: a record that holds a logger
// (the graph) does not parse <filesystem> and <mutex>. Drawing or inspecting through it needs
// graphviz.h, which defines the writer and the handle's template members.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace npu_utils {

class DagWriter;

// A handle to a shared, mutex-guarded DagWriter; copies share the writer. Dropping a handle
// flushes the file (failures discarded).
class GraphvizLogger {
 public:
  // A cluster writer: (body to append to, cluster name, title as given; the writer escapes it).
  template <class F>
  void dump_with(std::string_view title, F&& write_cluster);

  // Records one drawing of `graph` under `title` through write_dot_cluster(graph, body, name,
  // label) found by argument-dependent lookup, which DOT-escapes the title (escaped here as well, a
  // quote of a title was drawn with its backslash).
  template <class Graph>
  void dump(const Graph& graph, std::string_view title);

  // dump with the title "DFG".
  template <class Graph>
  void dump_dfg(const Graph& graph);

  // Writes the file under the lock; failures are discarded.
  void flush() const;

  // Runs `f` on the writer under the lock (for enabling the logger and for inspection).
  template <class F>
  auto with_writer(F&& f) const;

  GraphvizLogger(const GraphvizLogger& other) = default;
  GraphvizLogger& operator=(const GraphvizLogger& other) = default;
  ~GraphvizLogger();

 private:
  friend GraphvizLogger new_shared_dag_writer();
  struct Shared;
  GraphvizLogger();
  std::shared_ptr<Shared> shared_;
};

// A new logger: disabled, empty path, empty body, count 0.
GraphvizLogger new_shared_dag_writer();

}  // namespace npu_utils
