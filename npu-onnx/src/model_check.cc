// The checks before ONNX Runtime: what it refuses, said once for folding and for a session alike,
// and the integer divisions by a constant zero on which it would end the process.
#include "npu_onnx/model_check.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "npu_onnx/opset_imports.h"
#include "npu_onnx/ort.h"
#include "npu_onnx/shape_inference.h"
#include "npu_utils/count_text.h"
#include "npu_utils/error_report.h"
#include "npu_utils/text.h"
#include "node_order.h"
#include "shape_inference_library.h"

namespace npu_onnx {
namespace {

// The byte width of an integer element type; nullopt for the others.
std::optional<std::size_t> integer_width(std::int32_t data_type) {
  static constexpr std::pair<DataType, std::size_t> kWidths[] = {
      {DataType::Int8, 1},  {DataType::Uint8, 1},  {DataType::Int16, 2}, {DataType::Uint16, 2},
      {DataType::Int32, 4}, {DataType::Uint32, 4}, {DataType::Int64, 8}, {DataType::Uint64, 8}};
  const auto type = data_type_from_i32(data_type);
  for (const auto& [t, width] : kWidths) {
    if (type == t) return width;
  }
  return std::nullopt;
}

// Whether an integer tensor holds a 0, read as ONNX Runtime reads it: the raw bytes, or the typed
// field cut to the element's width.
bool holds_zero(const TensorProto& t, std::size_t width) {
  if (!t.raw_data.empty()) {
    static constexpr std::uint8_t kZeros[8] = {};
    for (std::size_t at = 0; at + width <= t.raw_data.size(); at += width) {
      if (std::memcmp(t.raw_data.data() + at, kZeros, width) == 0) return true;
    }
    return false;
  }
  const std::uint64_t mask = width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
  auto zero = [&](auto v) { return (static_cast<std::uint64_t>(v) & mask) == 0; };
  return std::any_of(t.int32_data.begin(), t.int32_data.end(), zero) ||
         std::any_of(t.int64_data.begin(), t.int64_data.end(), zero) ||
         std::any_of(t.uint64_data.begin(), t.uint64_data.end(), zero);
}



// What ONNX Runtime makes of a value's second definition, `n` after `first`. It turns each Constant
// into an initializer before it looks for duplicates: of two such, it warns and takes the one it
// read last (the last Constant, after every initializer), and a graph input of the name replaces
// the value when the model is run; anything else it refuses as a duplicate.
std::string second_definition_clause(const NodeProto& n, const std::string& first,
                                     const std::unordered_set<std::string>& constants) {
  const bool constant = n.op_type == "Constant" && is_default_domain(n.domain);
  if (constant && first == "a graph input") {
    return "which ONNX Runtime runs with the graph input's value in place of the Constant's, but the toolchain does "
           "not guess which one was meant";
  }
  if (constant && (first == "an initializer" || constants.count(first))) {
    return "which ONNX Runtime runs with a warning, taking the value of the last Constant that writes it, but the "
           "toolchain does not guess which one was meant";
  }
  return "which ONNX Runtime refuses";
}

// Node outputs defined once, none of them a graph input or an initializer, and every value read
// defined.
// ONNX Runtime takes a value's name as a C string: a NUL byte inside ends it there, and the
// calibrator, which reads every value by its name, was refused a name cut short ("the input tensor
// 'xa'") that the model does not have.
void check_no_nul_in_names(const GraphProto& g) {
  auto check = [](const std::string& name, const std::string& what) {
    if (name.find('\0') == std::string::npos) return;
    throw npu::Error("the model names " + what + " " + npu_utils::single_quoted(name) +
                     " with a NUL character, which ONNX Runtime takes as the end of the name: rename it");
  };
  for (const ValueInfoProto& v : g.input) check(v.name, "a graph input");
  for (const TensorProto& t : g.initializer) check(t.name, "an initializer");
  for (const NodeProto& n : g.node) {
    for (const std::string& o : n.output) check(o, "the output of " + node_text(n));
  }
  for (const ValueInfoProto& v : g.output) check(v.name, "a graph output");
}

void check_names_defined_once(const GraphProto& g) {
  std::unordered_map<std::string, std::string> defined;  // name -> what defines it
  std::unordered_set<std::string> constants;               // the texts of Constant nodes in `defined`
  for (const ValueInfoProto& v : g.input) defined.emplace(v.name, "a graph input");
  std::unordered_set<std::string> initializers;
  for (const TensorProto& t : g.initializer) {
    // ONNX Runtime's session holds the last; folding and the checks of what constants make had read
    // the first, and a model of 50 bytes thus folded a Range of 1 GiB its session never makes.
    if (!initializers.insert(t.name).second) {
      throw npu::Error("the model defines value " + npu_utils::single_quoted(t.name) +
                       " twice, as two initializers, which ONNX Runtime runs "
                       "with a warning, taking the last one's value, but the toolchain does not guess which one was "
                       "meant: give each value one definition");
    }
    defined.emplace(t.name, "an initializer");
  }
  for (const NodeProto& n : g.node) {
    if (n.op_type == "Constant" && is_default_domain(n.domain)) constants.insert("the output of " + node_text(n));
    for (const std::string& o : n.output) {
      if (o.empty()) continue;
      const auto [at, added] = defined.emplace(o, "the output of " + node_text(n));
      if (added) continue;
      throw npu::Error("the model defines value " + npu_utils::single_quoted(o) + " twice, as " + at->second +
                       " and as the output of " +
                       node_text(n) + ", " + second_definition_clause(n, at->second, constants) +
                       ": give each value one definition");
    }
  }
  // Every value a node reads is defined in the graph (in any order: ONNX Runtime sorts the nodes).
  for (const NodeProto& n : g.node) {
    for (const std::string& i : n.input) {
      if (i.empty() || defined.count(i)) continue;
      throw npu::Error(node_text(n) + " reads " + npu_utils::single_quoted(i) +
                       ", which no graph input, initializer or node of the graph defines, and ONNX Runtime refuses "
                       "it: define the value, or leave the node out");
    }
  }
}

// Two initializers of one name in a graph a node holds (an If's branch, a Loop's or Scan's body), at
// any depth, `where` naming the nodes around `g` ("inside the 'body' of node 'l' (Loop)", empty for
// the main graph, whose own check is check_names_defined_once's). ONNX Runtime's check of the
// holding node refuses them, in words that name neither the graph nor what to do.
void check_nested_initializers_once(const GraphProto& g, const std::string& where) {
  for (const NodeProto& n : g.node) {
    for (const AttributeProto& a : n.attribute) {
      if (!a.g && a.graphs.empty()) continue;
      const std::string inside = held_graph_place(a, n, where);
      const auto check = [&](const GraphProto& sub) {
        std::unordered_set<std::string_view> names;
        for (const TensorProto& t : sub.initializer) {
          if (t.name.empty() || names.insert(t.name).second) continue;
          throw npu::Error("the model defines value " + npu_utils::single_quoted(t.name) + " twice, as two initializers " + inside +
                           ", which ONNX Runtime refuses: give each value one definition");
        }
        check_nested_initializers_once(sub, inside);
      };
      if (a.g) check(*a.g);
      for (const GraphProto& sub : a.graphs) check(sub);
    }
  }
}

// The element count of a tensor's data, read as ONNX Runtime reads it: its raw bytes, or the typed
// field its element type keeps them in (a Float16's in int32_data, a Uint32's in uint64_data, a
// complex number's two parts as two); nullopt for types without a fixed width.
std::optional<std::uint64_t> data_count(const TensorProto& t, std::uint64_t width) {
  if (!t.raw_data.empty()) return t.raw_data.size() % width ? std::nullopt : std::optional(t.raw_data.size() / width);
  const auto type = data_type_from_i32(t.data_type);
  auto parts = [](std::size_t n, std::size_t per) { return n % per ? std::nullopt : std::optional<std::uint64_t>(n / per); };
  if (type == DataType::Float) return t.float_data.size();
  if (type == DataType::Complex64) return parts(t.float_data.size(), 2);
  if (type == DataType::Int64) return t.int64_data.size();
  if (type == DataType::Double) return t.double_data.size();
  if (type == DataType::Complex128) return parts(t.double_data.size(), 2);
  if (type == DataType::Uint32 || type == DataType::Uint64) return t.uint64_data.size();
  if (!type || type == DataType::String || type == DataType::Undefined) return std::nullopt;
  return t.int32_data.size();  // the 8- and 16-bit types, Int32 and Bool
}

// A tensor's data against its dims and element type (libonnx's inference reads a Range's delta or
// a Pad's pads without checking there are as many values, or copies bytes past a partial element).
void check_tensor_data(const TensorProto& t, const std::string& holder) {
  if (t.data_location == DataLocation::External || t.segment) return;
  if (t.data_type < 1 || t.data_type > ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16) return;
  const std::uint64_t width = ort::element_size(static_cast<ONNXTensorElementDataType>(t.data_type));
  if (width == 0) return;
  std::uint64_t need = 1;
  bool fits = true;
  for (std::int64_t d : t.dims) fits = fits && d >= 0 && !__builtin_mul_overflow(need, static_cast<std::uint64_t>(d), &need);
  const std::optional<std::uint64_t> count = data_count(t, width);
  if (fits && count == need) return;
  std::string dims;
  for (std::int64_t d : t.dims) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
  const std::string type = enum_text(data_type_from_i32(t.data_type).value_or(DataType::Undefined));
  const std::string held = !t.raw_data.empty() ? std::to_string(t.raw_data.size()) + " bytes of " + type + " data"
                           : count ? npu_utils::count_text(*count, type + " value")
                                   : "no whole number of " + type + " values";
  throw npu::Error(holder + " holds " + held + " for dims [" + dims + "]" +
                   (fits ? ", which need " + std::to_string(t.raw_data.empty() ? need : need * width) +
                               (t.raw_data.empty() ? "" : " bytes")
                         : ", which hold no tensor") +
                   ", and ONNX Runtime refuses it: save the tensor again with onnx.numpy_helper.from_array");
}

// A value in an external file, at any depth: a model given as bytes has no folder to read it from,
// and ONNX Runtime would read whatever file the location names. With the model's folder, a
// Constant's or a nested graph's initializer may name a file inside it, which folding and
// read_external_constants read before anything runs (the main graph's initializers are read in
// the same way, and refused, where no folder is known, by the session's own check).
void check_no_external_constants(const GraphProto& g, const std::filesystem::path* folder) {
  for_each_stored_value(g, [&](const TensorProto& t, const std::string& holder, bool initializer, bool nested) {
    if (!stored_apart(t) || (initializer && !nested)) return;
    std::string location;
    for (const StringStringEntryProto& e : t.external_data) location = e.key == "location" ? e.value : location;
    if (folder == nullptr) {
      throw npu::Error(initializer ? external_initializer_text(holder, t) : external_data_text(holder, location));
    }
    external_file(*folder, location, holder);
  });
}

// The attribute type a Constant's value attribute must declare, by its name.
std::optional<AttributeType> constant_attribute_type(const std::string& name) {
  static constexpr std::pair<std::string_view, AttributeType> kTypes[] = {
      {"value", AttributeType::Tensor},         {"sparse_value", AttributeType::SparseTensor},
      {"value_float", AttributeType::Float},    {"value_floats", AttributeType::Floats},
      {"value_int", AttributeType::Int},        {"value_ints", AttributeType::Ints},
      {"value_string", AttributeType::String},  {"value_strings", AttributeType::Strings}};
  for (const auto& [n, type] : kTypes) {
    if (n == name) return type;
  }
  return std::nullopt;
}

// No node reads, through others, what it writes: ONNX Runtime's refusal ("the graph is not
// acyclic") names none of the nodes. Values no node writes count as given (other checks name them).
void check_no_cycle(const GraphProto& g) {
  const std::vector<std::size_t> order = sorted_nodes(g);
  if (order.size() == g.node.size()) return;
  std::vector<bool> placed(g.node.size(), false);
  for (const std::size_t i : order) placed[i] = true;
  std::unordered_map<std::string_view, std::size_t> writer;  // value -> the node writing it
  for (std::size_t i = 0; i < g.node.size(); ++i) {
    for (const std::string& o : g.node[i].output) {
      if (!o.empty()) writer.emplace(o, i);
    }
  }
  // From a node left unplaced, back through the writers of its unplaced inputs until one repeats:
  // that stretch is a cycle.
  std::size_t at = std::find(placed.begin(), placed.end(), false) - placed.begin();
  std::vector<std::size_t> path;
  std::vector<std::string> through;  // the value each node of `path` reads from the next
  std::unordered_map<std::size_t, std::size_t> seen;
  while (!seen.count(at)) {
    seen.emplace(at, path.size());
    path.push_back(at);
    for (const std::string& in : g.node[at].input) {
      const auto w = writer.find(in);
      if (in.empty() || w == writer.end() || placed[w->second]) continue;
      through.push_back(in);
      at = w->second;
      break;
    }
  }
  const std::size_t first = seen.at(at);
  std::string chain = node_text(g.node[path[first]]) + " reads " + npu_utils::single_quoted(through[first]);
  for (std::size_t k = first + 1; k < path.size(); ++k) {
    chain += ", written by " + node_text(g.node[path[k]]) + ", which reads " + npu_utils::single_quoted(through[k]);
  }
  throw npu::Error("the model's nodes form a cycle: " + chain + ", written by " + node_text(g.node[at]) +
                   ", which ONNX Runtime refuses: mend the model so that no node reads, through others, a value it "
                   "writes itself");
}

void check_constant_nodes(const GraphProto& g) {
  for (const NodeProto& n : g.node) {
    if (n.op_type != "Constant" || !is_default_domain(n.domain)) continue;
    if (n.attribute.size() != 1) {
      throw npu::Error("Constant node " + npu_utils::single_quoted(n.name) +
                       " needs exactly one attribute, its value; it has " +
                       std::to_string(n.attribute.size()));
    }
    const AttributeProto& a = n.attribute[0];
    const auto expected = constant_attribute_type(a.name);
    if (expected && a.type != *expected) {
      throw npu::Error("Constant node " + npu_utils::single_quoted(n.name) + " declares its attribute " +
                       npu_utils::single_quoted(a.name) + " of type " +
                       enum_text(a.type) + ", not " + enum_text(*expected) +
                       ", which ONNX Runtime refuses: save the node with its attribute's type (onnx.helper.make_node "
                       "sets it)");
    }
  }
}

// A location as a message shows it: a NUL byte, which would end the text where it stands, as \0.
std::string location_text(const std::string& location) {
  std::string out;
  for (char c : location) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string external_data_text(const std::string& holder, const std::string& location) {
  return holder + " keeps its value in an external file ('" + location_text(location) +
         "'), and a model given as bytes has no folder to read it from: save the model with its data inside it "
         "(onnx.save_model(model, path, save_as_external_data=False))";
}

std::string external_location(const TensorProto& t) {
  std::string location;
  for (const StringStringEntryProto& e : t.external_data) location = e.key == "location" ? e.value : location;
  return location_text(location);
}

std::string external_initializer_text(const std::string& holder, const TensorProto& t) {
  return holder + " keeps its data in an external file ('" + external_location(t) +
         "'), and a model given as bytes or a message has no folder to read it from: give its path instead (this "
         "module's calls, the main job and npu_eval read the data from the model's folder), or save the model with its "
         "data inside (onnx.save_model(model, path, save_as_external_data=False))";
}

// The location of an external value inside the model's folder, as ONNX's checker takes it: a
// relative path without `..`, and, links resolved, a regular file still inside the folder.
std::filesystem::path external_file(const std::filesystem::path& folder, const std::string& location,
                                    const std::string& holder) {
  namespace fs = std::filesystem;
  const fs::path given(location);
  auto refuse = [&](const std::string& why) {
    return npu::Error(holder + " keeps its value in the external file '" + location_text(location) + "', which " +
                      why + ": external data is read only from the model's own folder");
  };
  // The system's calls end a path at its first NUL: the file they open is not the one named.
  if (location.find('\0') != std::string::npos) throw refuse("holds a NUL byte, which no file name holds");
  if (location.empty() || given.is_absolute() || given.has_root_name()) throw refuse("is not a path relative to the model's folder");
  for (const fs::path& part : given) {
    if (part == "..") throw refuse("climbs out of the model's folder");
  }
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) throw refuse("cannot be found: the model's folder '" + folder.string() + "' cannot be read");
  const fs::path file = fs::canonical(base / given, ec);
  if (ec) throw refuse("cannot be found in the model's folder '" + base.string() + "'");
  if (std::mismatch(base.begin(), base.end(), file.begin(), file.end()).first != base.end()) {
    throw refuse("is a link that leads out of the model's folder");
  }
  if (!fs::is_regular_file(file, ec)) throw refuse("is not a regular file");
  // A hard link is the file itself under a second name, which may lie outside the folder: no path
  // tells one apart.
  const std::uintmax_t links = fs::hard_link_count(file, ec);
  if (ec || links > 1) {
    throw refuse("is a file with " + (ec ? std::string("an unknown number of") : std::to_string(links)) +
                 " hard links, any of which may lie outside the model's folder (copy the file to give it one name)");
  }
  return file;
}

namespace {

// The first Div or Mod of `graph` whose divisor is one of `constants` holding an integer 0, refused
// with its node named and `where` after it.
void refuse_zero_constant_divisors(const GraphProto& graph,
                                   const std::unordered_map<std::string, const TensorProto*>& constants,
                                   const std::string& where) {
  for (const NodeProto& n : graph.node) {
    if ((n.op_type != "Div" && n.op_type != "Mod") || !is_default_domain(n.domain) || n.input.size() != 2) continue;
    const auto c = constants.find(n.input[1]);
    if (c == constants.end()) continue;
    const auto width = integer_width(c->second->data_type);
    if (!width || !holds_zero(*c->second, *width)) continue;
    throw ZeroDivisorError(node_text(n) + where + " divides by zero: its divisor " +
                           npu_utils::single_quoted(n.input[1]) +
                           " is a constant holding 0, and an integer division by zero has no result: give the node a "
                           "divisor without zeros");
  }
}

// check_constant_divisors of a graph at `where` (held_graph_place: "inside the 'then_branch' of
// node 'i' (If)" for a branch, which its nodes' texts are followed by), and of the graphs its nodes
// hold in turn, each with the constants of its scope: its own initializers and Constant nodes and
// those of the graphs around it that none of its inputs shadows. ONNX Runtime folds a branch's
// constants too when it makes its session.
void check_divisors_in(const GraphProto& graph, std::unordered_map<std::string, const TensorProto*> constants,
                       const std::string& where) {
  for (const ValueInfoProto& v : graph.input) constants.erase(v.name);
  for (const TensorProto& t : graph.initializer) constants.insert_or_assign(t.name, &t);
  for (const NodeProto& n : graph.node) {
    if (n.op_type == "Constant" && is_default_domain(n.domain) && n.output.size() == 1 && n.attribute.size() == 1 &&
        n.attribute[0].t) {
      constants.insert_or_assign(n.output[0], &*n.attribute[0].t);
    }
  }
  refuse_zero_constant_divisors(graph, constants, place_clause(where));
  for (const NodeProto& n : graph.node) {
    for (const AttributeProto& a : n.attribute) {
      const std::string inside = held_graph_place(a, n, where);
      if (a.g) check_divisors_in(*a.g, constants, inside);
      for (const GraphProto& sub : a.graphs) check_divisors_in(sub, constants, inside);
    }
  }
}

}  // namespace

void check_constant_divisors(const GraphProto& graph,
                             const std::unordered_map<std::string, const TensorProto*>& constants,
                             const std::string& where) {
  refuse_zero_constant_divisors(graph, constants, place_clause(where));
}

namespace {

using Step = InputDivisor::Step;

bool signed_type(std::int32_t data_type) {
  const auto type = data_type_from_i32(data_type);
  return type == DataType::Int8 || type == DataType::Int16 || type == DataType::Int32 || type == DataType::Int64;
}

// `bits` cut to `width` bytes and, for a signed type, sign-extended: the element as its type holds it.
std::uint64_t normalized(std::uint64_t bits, std::size_t width, bool is_signed) {
  if (width >= 8) return bits;
  const unsigned shift = static_cast<unsigned>(64 - 8 * width);
  bits <<= shift;
  return is_signed ? static_cast<std::uint64_t>(static_cast<std::int64_t>(bits) >> shift) : bits >> shift;
}

std::string value_text(std::uint64_t bits, bool is_signed) {
  return is_signed ? std::to_string(static_cast<std::int64_t>(bits)) : std::to_string(bits);
}

}  // namespace

std::optional<std::uint64_t> one_integer(const TensorProto& t) {
  const auto width = integer_width(t.data_type);
  if (!width || t.data_location == DataLocation::External || t.segment) return std::nullopt;
  for (std::int64_t d : t.dims) {
    if (d != 1) return std::nullopt;
  }
  const bool is_signed = signed_type(t.data_type);
  if (!t.raw_data.empty()) {
    if (t.raw_data.size() != *width) return std::nullopt;
    std::uint64_t bits = 0;
    std::memcpy(&bits, t.raw_data.data(), *width);  // little-endian, as the format stores it
    return normalized(bits, *width, is_signed);
  }
  const std::size_t held = t.int32_data.size() + t.int64_data.size() + t.uint64_data.size();
  if (held != 1) return std::nullopt;
  const std::uint64_t bits = !t.int32_data.empty()   ? static_cast<std::uint64_t>(t.int32_data[0])
                             : !t.int64_data.empty() ? static_cast<std::uint64_t>(t.int64_data[0])
                                                     : t.uint64_data[0];
  return normalized(bits, *width, is_signed);
}

namespace {

// A value on its way from a graph input to a divisor.
struct Carried {
  std::string input;
  std::vector<Step> steps;
  std::string expression;  // empty while no arithmetic is on the way
  bool compound = false;   // the expression needs brackets inside another
  std::size_t width = 8;
  bool is_signed = true;
};

std::string operand(const Carried& c) {
  const std::string e = c.expression.empty() ? npu_utils::single_quoted(c.input) : c.expression;
  return c.compound ? "(" + e + ")" : e;
}

// The carried value after one arithmetic step.
Carried after(const Carried& from, Step::Op op, std::uint64_t value) {
  Carried out = from;
  out.steps.push_back({op, value, from.width, from.is_signed});
  const std::string e = operand(from);
  const std::string v = value_text(value, from.is_signed);
  switch (op) {
    case Step::Op::Add: out.expression = e + " plus " + v; break;
    case Step::Op::Sub: out.expression = e + " minus " + v; break;
    case Step::Op::SubFrom: out.expression = v + " minus " + e; break;
    case Step::Op::Mul: out.expression = e + " times " + v; break;
    case Step::Op::Neg: out.expression = "minus " + e; break;
    case Step::Op::Abs: out.expression = "the absolute value of " + (from.expression.empty() ? e : from.expression); break;
    case Step::Op::Cast: break;
  }
  out.compound = op != Step::Op::Abs;
  return out;
}

// The divisor's element for an input element (bits as the input's type holds them).
std::uint64_t divisor_value(const InputDivisor& d, std::uint64_t x) {
  for (const Step& s : d.steps) {
    switch (s.op) {
      case Step::Op::Add: x += s.value; break;
      case Step::Op::Sub: x -= s.value; break;
      case Step::Op::SubFrom: x = s.value - x; break;
      case Step::Op::Mul: x *= s.value; break;
      case Step::Op::Neg: x = 0 - x; break;
      case Step::Op::Abs:
        if (s.is_signed && static_cast<std::int64_t>(normalized(x, s.width, true)) < 0) x = 0 - x;
        break;
      case Step::Op::Cast: break;  // the cut below
    }
    x = normalized(x, s.width, s.is_signed);
  }
  return x;
}

}  // namespace

std::vector<InputDivisor> input_divisors(const ModelProto& model) {
  std::vector<InputDivisor> out;
  if (!model.graph) return out;
  const GraphProto& g = *model.graph;
  // The graph input each value carries every element of, when it does, and the arithmetic on the way.
  std::unordered_map<std::string, Carried> carried;
  std::unordered_map<std::string, bool> inputs;
  for (const ValueInfoProto& v : g.input) inputs.emplace(v.name, true);
  std::unordered_map<std::string, bool> initializers;
  for (const TensorProto& t : g.initializer) initializers.emplace(t.name, true);
  for (const ValueInfoProto& v : g.input) {
    const auto* type = v.type && v.type->value ? std::get_if<Tensor>(&*v.type->value) : nullptr;
    const auto width = type ? integer_width(type->elem_type) : std::nullopt;
    if (width && !initializers.count(v.name)) {
      Carried c;
      c.input = v.name;
      c.width = *width;
      c.is_signed = signed_type(type->elem_type);
      carried.emplace(v.name, std::move(c));
    }
  }
  if (carried.empty()) return out;
  // The one-element integer constants arithmetic may take (an initializer a graph input overrides
  // is none).
  std::unordered_map<std::string, std::uint64_t> scalars;
  for (const TensorProto& t : g.initializer) {
    if (model.ir_version >= 4 && inputs.count(t.name)) continue;
    if (const auto v = one_integer(t)) scalars.emplace(t.name, *v);
  }
  for (const NodeProto& n : g.node) {
    if (n.op_type != "Constant" || !is_default_domain(n.domain) || n.output.size() != 1 || n.attribute.size() != 1) continue;
    const AttributeProto& a = n.attribute[0];
    if (a.name == "value" && a.t) {
      if (const auto v = one_integer(*a.t)) scalars.insert_or_assign(n.output[0], *v);
    } else if (a.name == "value_int") {
      scalars.insert_or_assign(n.output[0], static_cast<std::uint64_t>(a.i));
    }
  }
  static constexpr std::string_view kCarrying[] = {"Identity", "Reshape",   "Flatten", "Squeeze", "Unsqueeze",
                                                   "Transpose", "Expand", "Tile"};
  // The step a node makes of a carried value; nullopt for a node that carries nothing.
  auto step = [&](const NodeProto& n) -> std::optional<Carried> {
    if (!is_default_domain(n.domain) || n.input.empty() || n.output.size() != 1) return std::nullopt;
    const auto first = carried.find(n.input[0]);
    const bool binary = n.op_type == "Add" || n.op_type == "Sub" || n.op_type == "Mul";
    if (binary && n.input.size() == 2) {
      const auto second = carried.find(n.input[1]);
      if ((first == carried.end()) == (second == carried.end())) return std::nullopt;
      const bool left = first != carried.end();
      const auto constant = scalars.find(n.input[left ? 1 : 0]);
      if (constant == scalars.end()) return std::nullopt;
      const Carried& from = left ? first->second : second->second;
      const Step::Op op = n.op_type == "Add" ? Step::Op::Add
                          : n.op_type == "Mul" ? Step::Op::Mul
                          : left ? Step::Op::Sub : Step::Op::SubFrom;
      return after(from, op, normalized(constant->second, from.width, from.is_signed));
    }
    if (first == carried.end()) return std::nullopt;
    if (n.op_type == "Neg") return after(first->second, Step::Op::Neg, 0);
    if (n.op_type == "Abs") return after(first->second, Step::Op::Abs, 0);
    if (n.op_type == "Cast") {
      for (const AttributeProto& a : n.attribute) {
        const auto width = a.name == "to" ? integer_width(static_cast<std::int32_t>(a.i)) : std::nullopt;
        if (!width) continue;
        Carried c = first->second;
        c.width = *width;
        c.is_signed = signed_type(static_cast<std::int32_t>(a.i));
        c.steps.push_back({Step::Op::Cast, 0, c.width, c.is_signed});
        return c;
      }
      return std::nullopt;
    }
    if (std::find(std::begin(kCarrying), std::end(kCarrying), n.op_type) == std::end(kCarrying)) return std::nullopt;
    return first->second;
  };
  // Nodes come in any order: repeat until nothing new is carried (a few passes for a chain).
  for (bool grew = true; grew;) {
    grew = false;
    for (const NodeProto& n : g.node) {
      if (n.output.size() != 1 || carried.count(n.output[0])) continue;
      if (std::optional<Carried> c = step(n)) {
        carried.emplace(n.output[0], std::move(*c));
        grew = true;
      }
    }
  }
  for (const NodeProto& n : g.node) {
    if ((n.op_type != "Div" && n.op_type != "Mod") || !is_default_domain(n.domain) || n.input.size() != 2) continue;
    const auto from = carried.find(n.input[1]);
    if (from == carried.end()) continue;
    const Carried& c = from->second;
    out.push_back({c.input, node_text(n), carried.at(c.input).is_signed, c.steps, c.expression});
  }
  return out;
}

void check_input_divisor(const InputDivisor& divisor, std::span<const std::uint8_t> bytes, std::size_t width,
                         std::optional<std::size_t> sample, std::string_view generated_with) {
  if (width == 0 || width > 8) return;
  for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, bytes.data() + at, width);  // the host's order, as ONNX Runtime reads the buffer
    const std::uint64_t x = normalized(bits, width, divisor.input_signed);
    if (divisor_value(divisor, x) != 0) continue;
    const std::string element = std::to_string(at / width);
    const std::string held = value_text(x, divisor.input_signed);
    const std::string input = npu_utils::single_quoted(divisor.input);
    std::string where;
    if (divisor.expression.empty()) {
      where = sample ? " on sample " + std::to_string(*sample) + " of input " + input +
                           " (counted from 0): its divisor comes from that input"
                     : ": its divisor comes from input " + input;
      where += ", which holds 0 at element " + element;
    } else {
      where = sample ? " on sample " + std::to_string(*sample) + " of input " + input +
                           " (counted from 0): its divisor is " + divisor.expression + ", which is 0 at element " +
                           element + ", where that input holds " + held
                     : ": its divisor is " + divisor.expression + ", which is 0 at element " + element + " of input " +
                           input + ", where it holds " + held;
    }
    const std::string zero = divisor.expression.empty() ? "that input no 0 where it divides"
                                                        : "data for which " + divisor.expression + " is never 0";
    const std::string next =
        generated_with.empty()
            ? "give " + zero
            : "the samples were generated (integers from 1 to 7 for an integer input), as no data was given: give "
              "data for which " +
                  (divisor.expression.empty() ? input + " holds no 0" : divisor.expression + " is never 0") +
                  " with " + std::string(generated_with);
    throw npu::Error(divisor.node + " divides by zero" + where + ", and an integer division by zero has no result: " +
                     next);
  }
}

namespace {
// The values of a constant Float scale, from either field (none for another type or a size that
// does not fit: the checker and ONNX Runtime refuse those).
std::vector<float> scale_values(const TensorProto& t) {
  if (t.data_type != static_cast<std::int32_t>(DataType::Float)) return {};
  if (t.raw_data.empty()) return t.float_data;
  std::vector<float> out(t.raw_data.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), t.raw_data.data(), out.size() * sizeof(float));  // little-endian, as stored
  return out;
}

// Refuses a weight's scale that is not a positive finite number, which makes every value computed
// from the weights NaN or infinite: an exporter's fault, which calibration would otherwise blame on
// the samples. The outer text is the import's own for such a scale.
void check_weight_scale(const std::unordered_map<std::string, const TensorProto*>& constants, const NodeProto& node,
                        const std::string& scale, const std::string& weights) {
  const auto s = constants.find(scale);
  if (s == constants.end() || !constants.count(weights)) return;
  const std::vector<float> values = scale_values(*s->second);
  const auto bad = std::ranges::find_if(values, [](float v) { return !(v > 0.0f) || !std::isfinite(v); });
  if (bad == values.end()) return;
  const std::string what = std::isnan(*bad) ? "NaN" : std::isinf(*bad) ? "infinite" : "not positive";
  throw npu_utils::ErrorReport("it is the weights' scale of " + node_text(node) + ": the model's weight scale is " +
                               what + ": re-export the model")
      .context("tensor " + npu_utils::single_quoted(scale) + ", a scale tensor of tensor " +
               npu_utils::single_quoted(weights) + ", contains an invalid element that is infinite, NaN, or nonpositive: " +
               npu_utils::debug_string(values));
}

// The weights' scales of the main graph's quantized operators: a DequantizeLinear of constant
// codes, QLinearConv's and QLinearMatMul's second operand, and the scale a dynamically quantized
// ConvInteger or MatMulInteger is multiplied by beside its input's (DynamicQuantizeLinear's).
void check_weight_scales(const GraphProto& g, const std::unordered_map<std::string, const TensorProto*>& constants) {
  std::unordered_map<std::string, const NodeProto*> readers;  // of a DynamicQuantizeLinear's codes
  for (const NodeProto& n : g.node) {
    if ((n.op_type == "ConvInteger" || n.op_type == "MatMulInteger") && is_default_domain(n.domain) && n.input.size() >= 2)
      readers.emplace(n.input[0], &n);
  }
  std::unordered_map<std::string, std::pair<const NodeProto*, std::string>> dynamic_scales;  // to its operator, weights
  for (const NodeProto& n : g.node) {
    if (!is_default_domain(n.domain)) continue;
    if (n.op_type == "DequantizeLinear" && n.input.size() >= 2) check_weight_scale(constants, n, n.input[1], n.input[0]);
    if ((n.op_type == "QLinearConv" || n.op_type == "QLinearMatMul") && n.input.size() >= 5)
      check_weight_scale(constants, n, n.input[4], n.input[3]);
    if (n.op_type == "DynamicQuantizeLinear" && n.output.size() == 3) {
      if (const auto r = readers.find(n.output[0]); r != readers.end())
        dynamic_scales.emplace(n.output[1], std::pair(r->second, r->second->input[1]));
    }
  }
  for (const NodeProto& n : g.node) {
    if (n.op_type != "Mul" || !is_default_domain(n.domain) || n.input.size() != 2) continue;
    for (std::size_t k = 0; k < 2; ++k) {
      if (const auto d = dynamic_scales.find(n.input[k]); d != dynamic_scales.end())
        check_weight_scale(constants, *d->second.first, n.input[1 - k], d->second.second);
    }
  }
}
}  // namespace

void check_stored_value_data(const GraphProto& g) {
  // A nested graph's values too, named where they stand: ONNX Runtime's refusal of one names no node.
  for_each_stored_value(g, [](const TensorProto& t, const std::string& holder, bool, bool) { check_tensor_data(t, holder); });
}

void check_model_for_runtime(const ModelProto& model, const std::optional<std::filesystem::path>& folder) {
  if (!model.graph) return;
  const GraphProto& g = *model.graph;
  check_no_nul_in_names(g);
  check_names_defined_once(g);
  check_nested_initializers_once(g, "");
  check_no_cycle(g);
  check_constant_nodes(g);
  check_no_external_constants(g, folder ? &*folder : nullptr);
  check_stored_value_data(g);
  // The checker reads the nodes and the names in scope: the initializers' bytes stay out, and of a
  // Constant's weight it reads only that there are bytes.
  ModelProto nodes;
  nodes.ir_version = model.ir_version;
  nodes.opset_import = model.opset_import;
  GraphProto& lite = nodes.graph.emplace();
  lite.node.reserve(g.node.size());
  for (const NodeProto& n : g.node) lite.node.push_back(without_constant_values(n, 1));
  lite.input = g.input;
  for (const TensorProto& t : g.initializer) lite.initializer.emplace_back().name = t.name;
  const Bytes bytes = nodes.encode_to_vec();
  std::string error;
  detail::check_runtime_nodes_from_bytes(bytes.data(), bytes.size(), folder ? folder->string() : std::string(), &error);
  detail::throw_library_error<npu::Error>(error);
  // A graph input of an initializer's name replaces it from IR version 4 on: it is no constant.
  std::unordered_map<std::string, const TensorProto*> constants;
  std::unordered_map<std::string, bool> inputs;
  for (const ValueInfoProto& v : g.input) inputs.emplace(v.name, true);
  for (const TensorProto& t : g.initializer) {
    if (model.ir_version < 4 || !inputs.count(t.name)) constants.emplace(t.name, &t);
  }
  for (const NodeProto& n : g.node) {
    if (n.op_type == "Constant" && is_default_domain(n.domain) && n.output.size() == 1 && n.attribute.size() == 1 &&
        n.attribute[0].t) {
      constants.emplace(n.output[0], &*n.attribute[0].t);
    }
  }
  check_constant_divisors(g, constants);
  check_weight_scales(g, constants);
  // The graphs the nodes hold (an If's branches, a Loop's body), with the constants in their scope.
  for (const NodeProto& n : g.node) {
    for (const AttributeProto& a : n.attribute) {
      const std::string inside = held_graph_place(a, n);
      if (a.g) check_divisors_in(*a.g, constants, inside);
      for (const GraphProto& sub : a.graphs) check_divisors_in(sub, constants, inside);
    }
  }
  check_computed_divisors(model);
}

std::string undecodable_model_text(std::span<const std::uint8_t> bytes) {
  // Protobuf's tags and lengths are control bytes; text (UTF-8 included) has none but tab and line ends.
  bool text = true;
  for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 512); ++i) {
    const std::uint8_t b = bytes[i];
    text = text && ((b >= 0x20 && b != 0x7F) || b == '\t' || b == '\n' || b == '\r');
  }
  return std::string(text ? "it holds text, where an ONNX model file is binary protobuf"
                          : "its bytes are no ONNX protobuf message (a damaged or cut-short file, or another format)") +
         ": give the .onnx file that an exporter (torch.onnx.export, tf2onnx) or onnx.save wrote";
}

}  // namespace npu_onnx
