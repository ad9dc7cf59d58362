// The library half of the shape-inference bridge: a flat interface next to libonnx.
#pragma once

#include <cstdint>
#include <new>
#include <string>

namespace npu_onnx::detail {

// What *error reads when the library could not allocate: its callers throw std::bad_alloc for it.
inline constexpr const char* kOutOfMemory = "out of memory";

// What a caller of the calls below throws for their *error: std::bad_alloc for kOutOfMemory, else
// E with the library's text; nothing for an empty one.
template <class E>
void throw_library_error(const std::string& error) {
  if (error == kOutOfMemory) throw std::bad_alloc();
  if (!error.empty()) throw E(error);
}

// Parses the model bytes with libonnx, runs its shape inference with the given options and writes
// the model back; with *descriptions_only (for a model whose nodes hold no graphs) only what
// inference changes is written: a graph of as many empty nodes as the model has, with its inputs,
// outputs and value_info. On success *output holds a new[]-allocated buffer of *output_len bytes (release it
// with free_shape_inference_buffer) and *error stays empty; on failure *output stays null and
// *error holds the library's text. With *unchecked (bytes that were not decoded and checked on our
// side first) a node that would crash the library's inference fails it with the text of our own
// check, and descriptions alone are written when no node of the main graph holds a graph
// (*descriptions_only is not read). Every argument is passed by address; nothing throws.
void infer_shapes_from_bytes(const uint8_t* const* input, const int32_t* input_len, const bool* check_type,
                             const uint8_t* error_mode, const bool* enable_data_propagation, const bool* descriptions_only,
                             const bool* unchecked, uint8_t** output, uint64_t* output_len, std::string* error) noexcept;

// Parses the model bytes with libonnx and runs its checker over every node of the main graph,
// which checks the graphs of the nodes' attributes as wholes; the main graph's own fields are not
// checked (a model built for one node may leave its name empty); then every Constant node, at any
// depth, must hold exactly one attribute. *error holds the text of the first refusal, or stays
// empty. Nothing throws.
void check_model_nodes_from_bytes(const uint8_t* input, uint64_t input_len, std::string* error) noexcept;

// Runs libonnx's checker over every node of the main graph of an ONNX domain whose schema the
// library has at the model's opset, as ONNX Runtime checks them once it has sorted them (every
// value of the graph in scope). *error holds the first refusal, naming the node, or stays empty.
// `model_dir`, when not empty, is where the checker finds a Constant's external value (the caller
// has checked its location). Nothing throws.
void check_runtime_nodes_from_bytes(const uint8_t* input, uint64_t input_len, const std::string& model_dir,
                                    std::string* error) noexcept;

// What libonnx knows of `op_type` in `domain` at opset `version`: 0 no schema, 1 a schema without
// type and shape inference (the definitions of the oldest opsets), 2 one with it or with a function
// body that inference expands. Nothing throws.
int schema_inference_at(const std::string& op_type, const std::string& domain, int version) noexcept;

// Releases a buffer that infer_shapes_from_bytes produced (null is accepted).
void free_shape_inference_buffer(uint8_t* buffer) noexcept;

}  // namespace npu_onnx::detail
