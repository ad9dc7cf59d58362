// YAML parsing through libyaml's event stream into nodes, and the typing of scalars.
#include "npu_config/yaml.h"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "npu_utils/text.h"

namespace npu_config {

namespace {

std::string mark_suffix(const std::optional<std::pair<std::uint64_t, std::uint64_t>>& mark) {
  if (!mark) return {};
  return " at line " + std::to_string(mark->first) + " column " + std::to_string(mark->second);
}

// Bound on the nodes that aliases may expand into while one value is converted.
constexpr std::uint64_t kAliasExpansionCap = 1'000'000;
// Bound on the depth of the parsed tree (the read budget of 128 applies on top).
constexpr std::size_t kParseDepthCap = 1024;

}  // namespace

YamlError::YamlError(Kind kind, std::string message, std::string path,
                     std::optional<std::pair<std::uint64_t, std::uint64_t>> mark)
    : npu::Error((path.empty() ? std::string() : path + ": ") + message + mark_suffix(mark)),
      kind_(kind),
      description_(std::move(message)),
      path_(std::move(path)),
      mark_(mark) {}

// ---- YamlValue ----

YamlValue YamlValue::boolean(bool b) {
  YamlValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}
YamlValue YamlValue::uint(std::uint64_t x) {
  YamlValue v;
  v.kind_ = Kind::UInt;
  v.uint_ = x;
  return v;
}
// Values from zero up are stored as UInt, so the same number has one representation: integer(5)
// equals uint(5). NegInt made here therefore holds strictly negative numbers.
YamlValue YamlValue::integer(std::int64_t x) {
  if (x >= 0) return uint(static_cast<std::uint64_t>(x));
  YamlValue v;
  v.kind_ = Kind::NegInt;
  v.int_ = x;
  return v;
}
YamlValue YamlValue::real(double x) {
  YamlValue v;
  v.kind_ = Kind::Float;
  v.float_ = x;
  return v;
}
YamlValue YamlValue::string(std::string s) {
  YamlValue v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}
YamlValue YamlValue::sequence(Sequence items) {
  YamlValue v;
  v.kind_ = Kind::Sequence;
  v.items_ = std::move(items);
  return v;
}
// The keys must differ from one another; a repeat breaks the invariant check and is not merged.
// Each key is looked up among those already taken before it is moved from, so building costs a
// scan per entry.
YamlValue YamlValue::mapping(Mapping entries) {
  YamlValue v;
  v.kind_ = Kind::Mapping;
  for (auto& [k, val] : entries) {
    npu::check_invariant(v.get(k) == nullptr, "mapping keys are unique");
    v.entries_.emplace_back(std::move(k), std::move(val));
  }
  return v;
}

// Linear search in insertion order, with null when the key is absent. The pointer refers into this
// value's own entries, so it must not outlive the value.
const YamlValue* YamlValue::get(const YamlValue& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Wraps the text as a String value, so a key typed as something else is not found: an entry whose
// key is the integer 1 does not answer to "1".
const YamlValue* YamlValue::get(std::string_view key) const { return get(YamlValue::string(std::string(key))); }

// Replacing a value keeps the entry at its place in the order; a new key goes to the end. Callers
// that must refuse repeats, such as to_value, have to call get first.
void YamlValue::insert(YamlValue key, YamlValue value) {
  npu::check_invariant(kind_ == Kind::Mapping, "self.is_mapping()");
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Kinds are compared before contents, so the integer 1 and the float 1.0 differ. Mappings compare
// entry by entry in stored order: the same pairs in another order are unequal. A NaN float is
// unequal even to itself.
bool operator==(const YamlValue& a, const YamlValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case YamlValue::Kind::Null: return true;
    case YamlValue::Kind::Bool: return a.bool_ == b.bool_;
    case YamlValue::Kind::UInt: return a.uint_ == b.uint_;
    case YamlValue::Kind::NegInt: return a.int_ == b.int_;
    case YamlValue::Kind::Float: return a.float_ == b.float_;
    case YamlValue::Kind::String: return a.string_ == b.string_;
    case YamlValue::Kind::Sequence: return a.items_ == b.items_;
    case YamlValue::Kind::Mapping: return a.entries_ == b.entries_;
  }
  return false;
}

std::string YamlValue::describe() const {
  switch (kind_) {
    case Kind::Null: return "unit value";
    case Kind::Bool: return std::string("boolean `") + (bool_ ? "true" : "false") + "`";
    case Kind::UInt: return "integer `" + std::to_string(uint_) + "`";
    case Kind::NegInt: return "integer `" + std::to_string(int_) + "`";
    case Kind::Float: return "floating point `" + npu_utils::debug_f64(float_) + "`";
    case Kind::String: return "string " + npu_utils::quoted(string_);
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "map";
  }
  return "value";
}

// ---- paths and failures ----

std::string yaml_path_key(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// At the root there is no name to index, so a dot stands in for it: item 0 of a top-level sequence
// is ".[0]", while below key "a" it is "a[0]".
std::string yaml_path_index(const std::string& path, std::size_t index) {
  return (path.empty() ? std::string(".") : path) + "[" + std::to_string(index) + "]";
}

// This throws on each path and never returns; the scalar typing below depends on that, since code
// after a call would otherwise go on with a value it has refused. A null node gives an error
// without a position.
void yaml_fail(YamlError::Kind kind, std::string message, const std::string& path, const YamlNode* node) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> mark;
  if (node) mark = std::make_pair(node->line, node->column);
  throw YamlError(kind, std::move(message), path, mark);
}

// ---- parsing ----

namespace {

// Ties libyaml's buffers to a scope, so they are released also when one of the throws in the event
// loop leaves early.
struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
};

// One event lives for one turn of the loop. Strings taken from it have to be copied into nodes
// before the turn ends, because the destructor frees them.
struct Event {
  yaml_event_t e;
  ~Event() { yaml_event_delete(&e); }
};

std::string as_string(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// One collection that has started but not ended. pending_key is used for mappings alone: it holds
// a key that has arrived and still waits for its value.
struct Frame {
  std::shared_ptr<YamlNode> node;
  std::string anchor;
  std::shared_ptr<const YamlNode> pending_key;
};

}  // namespace

// Builds the tree with an explicit stack, not by recursion. An alias adds a second reference to
// the same node, so the tree stays about as large as the text; the growth from aliases appears
// when to_value walks it.
std::shared_ptr<const YamlNode> parse_yaml_document(std::string_view text) {
  Parser parser;
  // libyaml asserts a non-null input even for no bytes, which an empty view may not have.
  if (text.data() == nullptr) text = "";
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::map<std::string, std::shared_ptr<const YamlNode>> anchors;
  std::vector<Frame> stack;
  std::shared_ptr<const YamlNode> root;
  int documents = 0;

  // Puts a finished node where it belongs: as the root when nothing is open, else into the
  // innermost open collection. In a mapping nodes alternate between key and value, so for "{a: 1}"
  // the scalar a waits in pending_key and 1 completes the entry.
  auto attach = [&](std::shared_ptr<const YamlNode> node) {
    if (stack.empty()) {
      root = std::move(node);
      return;
    }
    Frame& top = stack.back();
    if (top.node->kind == YamlNode::Kind::Sequence) {
      top.node->items.push_back(std::move(node));
    } else if (!top.pending_key) {
      top.pending_key = std::move(node);
    } else {
      top.node->entries.emplace_back(std::move(top.pending_key), std::move(node));
      top.pending_key.reset();
    }
  };

  for (;;) {
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) {
      std::string problem = parser.p.problem ? parser.p.problem : "unknown error";
      if (parser.p.context) problem = std::string(parser.p.context) + ", " + problem;
      // libyaml counts lines and columns from zero and the messages count from one, hence the
      // additions here and in make below.
      throw YamlError(YamlError::Kind::Parse, problem, {},
                      std::make_pair(parser.p.problem_mark.line + 1, parser.p.problem_mark.column + 1));
    }
    const auto& m = ev.e.start_mark;
    auto make = [&](YamlNode::Kind kind) {
      auto n = std::make_shared<YamlNode>();
      n->kind = kind;
      n->line = m.line + 1;
      n->column = m.column + 1;
      return n;
    };
    switch (ev.e.type) {
      case YAML_STREAM_END_EVENT:
        // Empty text or text of comments alone ends the stream without having started a document,
        // so root was never set. This check keeps callers from getting a null pointer.
        if (documents == 0) throw YamlError(YamlError::Kind::EndOfInput, "EOF while parsing a value");
        return root;
      case YAML_DOCUMENT_START_EVENT:
        // The second document is refused as soon as it starts, whatever it holds.
        if (++documents > 1) {
          throw YamlError(YamlError::Kind::MoreThanOneDocument,
                          "deserializing from YAML containing more than one document is not supported");
        }
        anchors.clear();
        break;
      case YAML_SCALAR_EVENT: {
        auto n = make(YamlNode::Kind::Scalar);
        // Assigned with an explicit length because a scalar may contain a zero byte, which would
        // end a C string early.
        n->text.assign(reinterpret_cast<const char*>(ev.e.data.scalar.value), ev.e.data.scalar.length);
        n->tag = as_string(ev.e.data.scalar.tag);
        // Only plain scalars are candidates for null, boolean or number when they carry no tag;
        // quoted and block ones stay strings.
        n->plain = ev.e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        if (ev.e.data.scalar.anchor) anchors[as_string(ev.e.data.scalar.anchor)] = n;
        attach(n);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The stack size is the number of collections open now, so 1024 nested ones pass and the
        // next start event throws.
        if (stack.size() >= kParseDepthCap) {
          throw YamlError(YamlError::Kind::Nesting, "recursion limit exceeded", {}, std::make_pair(m.line + 1, m.column + 1));
        }
        bool seq = ev.e.type == YAML_SEQUENCE_START_EVENT;
        auto n = make(seq ? YamlNode::Kind::Sequence : YamlNode::Kind::Mapping);
        n->tag = as_string(seq ? ev.e.data.sequence_start.tag : ev.e.data.mapping_start.tag);
        // The anchor is registered when the node is complete, so an alias cannot form a cycle.
        stack.push_back({n, as_string(seq ? ev.e.data.sequence_start.anchor : ev.e.data.mapping_start.anchor), nullptr});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The frame has to leave the stack before attach runs, so that attach sees the parent;
        // otherwise the collection would be added to itself. libyaml pairs each end event with a
        // start, so the stack is not empty here.
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (!f.anchor.empty()) anchors[f.anchor] = f.node;
        attach(f.node);
        break;
      }
      case YAML_ALIAS_EVENT: {
        // Finds the latest completed node of that name. In "&a [*a]" the outer sequence is not
        // registered yet, so with no earlier anchor a the alias is unknown.
        auto it = anchors.find(as_string(ev.e.data.alias.anchor));
        if (it == anchors.end()) {
          throw YamlError(YamlError::Kind::Alias, "unknown anchor", {}, std::make_pair(m.line + 1, m.column + 1));
        }
        attach(it->second);
        break;
      }
      case YAML_NO_EVENT:
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT: break;
    }
  }
}

// ---- scalar typing ----

namespace {

constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    // Characters that are no hexadecimal digit map to 99, above each base used here, so one
    // comparison refuses both foreign characters and digits too large for the base, such as 8 in
    // octal.
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
    if (d >= base) return false;
  }
  return true;
}

// OutOfRange is kept apart from NotInt so that a well-formed but too large integer can be reported
// instead of being read as a float or string.
enum class IntParse { NotInt, Ok, OutOfRange };

// Integers: optional sign, then 0x/0o/0b digits or decimal digits (not "0" followed by digits).
IntParse parse_int(std::string_view s, YamlValue& out) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" goes to the decimal branch and is
  // refused there. The prefix is cut off because std::from_chars does not accept one; the sign
  // went before, so "-0x10" is -16.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
    body.remove_prefix(2);
    if (!all_digits(body, base)) return IntParse::NotInt;
  } else {
    if (!all_digits(body, 10)) return IntParse::NotInt;
    if (body.size() > 1 && body[0] == '0') return IntParse::NotInt;
  }
  std::uint64_t mag = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  if (r.ec == std::errc::result_out_of_range) return IntParse::OutOfRange;
  if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return IntParse::NotInt;
  if (!neg || mag == 0) {
    out = YamlValue::uint(mag);
  } else if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
    // The subtraction is done unsigned, where it wraps, so the magnitude 2^63 is reached without
    // signed overflow: 3 becomes 2^64 - 3 and then -3. "-0" took the branch above and is the UInt
    // 0.
    out = YamlValue::integer(static_cast<std::int64_t>(0 - mag));
  } else {
    return IntParse::OutOfRange;
  }
  return IntParse::Ok;
}

bool parse_float(std::string_view s, YamlValue& out) {
  static constexpr std::string_view kInf[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::string_view kNegInf[] = {"-.inf", "-.Inf", "-.INF"};
  static constexpr std::string_view kNan[] = {".nan", ".NaN", ".NAN"};
  for (auto t : kInf) {
    if (s == t) return out = YamlValue::real(std::numeric_limits<double>::infinity()), true;
  }
  for (auto t : kNegInf) {
    if (s == t) return out = YamlValue::real(-std::numeric_limits<double>::infinity()), true;
  }
  for (auto t : kNan) {
    if (s == t) return out = YamlValue::real(std::numeric_limits<double>::quiet_NaN()), true;
  }
  // A decimal float: sign, digits with an optional point (at least one digit), optional exponent.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "1." and ".5" get past this test while
  // "." and "e5" do not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover characters mean this is no number: "1.0.0" stops at the second point and ends up as a
  // string.
  if (i != s.size()) return false;
  // std::from_chars takes a leading minus but no plus. s is not empty, since at least one digit
  // was found.
  std::string_view num = s[0] == '+' ? s.substr(1) : s;
  double v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  // A number too large for a double, such as 1e999, is refused here and not turned into infinity;
  // untagged, it becomes a string.
  if (r.ec != std::errc() || r.ptr != num.data() + num.size() || !std::isfinite(v)) return false;
  out = YamlValue::real(v);
  return true;
}

}  // namespace

// An explicit tag is decided first and must fit its text. Then quoted or otherwise tagged scalars
// become strings, and plain ones are tried as null, boolean, integer, float and finally string.
// Integers must come before floats, because parse_float would also accept "5" and give 5.0.
YamlValue yaml_scalar_value(const YamlNode& node, const std::string& path) {
  const std::string& s = node.text;
  YamlValue out;
  const std::string& tag = node.tag;
  if (tag == kTagNull) {
    if (s.empty() || s == "~" || s == "null") return YamlValue::null();
    yaml_fail(YamlError::Kind::Value, "invalid value: string " + npu_utils::quoted(s) + ", expected null", path, &node);
  }
  if (tag == kTagBool) {
    if (s == "true" || s == "false") return YamlValue::boolean(s == "true");
    yaml_fail(YamlError::Kind::Value, "invalid value: string " + npu_utils::quoted(s) + ", expected a boolean", path, &node);
  }
  if (tag == kTagInt) {
    if (parse_int(s, out) == IntParse::Ok) return out;
    yaml_fail(YamlError::Kind::Value, "invalid value: string " + npu_utils::quoted(s) + ", expected an integer", path, &node);
  }
  if (tag == kTagFloat) {
    if (parse_float(s, out)) return out;
    // Decimal digits already matched as a float above, so this catches the prefixed forms: a float
    // tag on 0x10 gives 16.0.
    if (parse_int(s, out) == IntParse::Ok) {
      return YamlValue::real(out.kind() == YamlValue::Kind::UInt ? static_cast<double>(out.as_uint())
                                                                 : static_cast<double>(out.as_int()));
    }
    yaml_fail(YamlError::Kind::Value, "invalid value: string " + npu_utils::quoted(s) + ", expected a float", path, &node);
  }
  if (!tag.empty() || !node.plain) return YamlValue::string(s);
  if (s.empty() || s == "~" || s == "null") return YamlValue::null();
  if (s == "true" || s == "false") return YamlValue::boolean(s == "true");
  switch (parse_int(s, out)) {
    case IntParse::Ok: return out;
    case IntParse::OutOfRange:
      yaml_fail(YamlError::Kind::Type, "invalid type: integer `" + s + "` out of the 64-bit ranges", path, &node);
    case IntParse::NotInt: break;
  }
  // "010" and "-007" are strings in YAML 1.2, not octal or decimal numbers.
  {
    // body[0] exists because empty text returned as null earlier. This check must stay ahead of
    // parse_float, which would read "010" as 10.0.
    std::string_view body = s;
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    if (body.size() > 1 && body[0] == '0' && all_digits(body, 10)) return YamlValue::string(s);
  }
  if (parse_float(s, out)) return out;
  return YamlValue::string(s);
}

// Gives the wording for "invalid type" messages. A scalar whose tag does not fit its text throws
// from yaml_scalar_value, so the caller then reports that error instead.
std::string yaml_describe_node(const YamlNode& node, const std::string& path) {
  switch (node.kind) {
    case YamlNode::Kind::Sequence: return "sequence";
    case YamlNode::Kind::Mapping: return "map";
    case YamlNode::Kind::Scalar: break;
  }
  return yaml_scalar_value(node, path).describe();
}

namespace {

// Shared by one whole conversion: depth rises and falls with the recursion, while nodes only
// grows.
struct Budget {
  int depth = 0;
  std::uint64_t nodes = 0;
};

YamlValue to_value(const YamlNode& node, const std::string& path, Budget& budget) {
  // Counted per visit, not per distinct node, so an aliased sequence costs its full size each time
  // it is reached. Mapping keys converted below count as well.
  if (++budget.nodes > kAliasExpansionCap) {
    yaml_fail(YamlError::Kind::Alias, "repetition limit exceeded", path, &node);
  }
  if (node.kind == YamlNode::Kind::Scalar) return yaml_scalar_value(node, path);
  if (budget.depth >= kYamlNestingBudget) yaml_fail(YamlError::Kind::Nesting, "recursion limit exceeded", path, &node);
  ++budget.depth;
  YamlValue out;
  if (node.kind == YamlNode::Kind::Sequence) {
    YamlValue::Sequence items;
    for (std::size_t i = 0; i < node.items.size(); ++i) items.push_back(to_value(*node.items[i], yaml_path_index(path, i), budget));
    out = YamlValue::sequence(std::move(items));
  } else {
    out = YamlValue::mapping({});
    for (const auto& [k, v] : node.entries) {
      YamlValue key = to_value(*k, path, budget);
      // Keys that are themselves collections have no short text, so the path shows "?" for them.
      std::string sub = yaml_path_key(path, k->kind == YamlNode::Kind::Scalar ? k->text : std::string("?"));
      YamlValue value = to_value(*v, sub, budget);
      // Keys are compared after typing: 1 and 0x1 are both the integer 1 and collide, whereas 1
      // and "1" do not. The value was converted first, so an error inside it is reported ahead of
      // the repeat.
      if (out.get(key)) yaml_fail(YamlError::Kind::RepeatedKey, "duplicate entry with key " + key.describe(), path, k.get());
      out.insert(std::move(key), std::move(value));
    }
  }
  --budget.depth;
  return out;
}

}  // namespace

YamlValue yaml_node_to_value(const YamlNode& node, const std::string& path) {
  Budget budget;
  return to_value(node, path, budget);
}

std::map<std::string, YamlValue> yaml_map_from_str(std::string_view text) {
  auto root = parse_yaml_document(text);
  if (root->kind != YamlNode::Kind::Mapping) {
    yaml_fail(YamlError::Kind::Type, "invalid type: " + yaml_describe_node(*root, {}) + ", expected a map", {}, root.get());
  }
  Budget budget;
  // The root mapping is walked here and not by to_value, so its level is charged by hand; nested
  // values get one level less.
  budget.depth = 1;
  std::map<std::string, YamlValue> out;
  for (const auto& [k, v] : root->entries) {
    if (k->kind != YamlNode::Kind::Scalar) {
      yaml_fail(YamlError::Kind::Type, "invalid type: " + yaml_describe_node(*k, {}) + ", expected a string", {}, k.get());
    }
    // Top-level keys are taken by their raw text, so 1 and "1" are the same key, and a repeated
    // key keeps the last value. This differs from nested mappings, where a repeat throws. Earlier
    // values are still converted, so an error in one of them surfaces.
    out[k->text] = to_value(*v, k->text, budget);
  }
  return out;
}

}  // namespace npu_config
