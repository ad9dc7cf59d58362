#include "trace_json.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>

namespace zul::profiler::testing {

namespace {
const Json kNull;
}  // namespace

struct JsonBuilder {
  static Json from(const nlohmann::json& j) {
    Json out;
    switch (j.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        break;
      case nlohmann::json::value_t::boolean:
        out.kind_ = Json::Kind::Boolean;
        out.boolean_ = j.get<bool>();
        break;
      case nlohmann::json::value_t::number_integer:
        out = Json::of_integer(j.get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        out = Json::of_unsigned(j.get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        out = Json::of_float(j.get<double>());
        break;
      case nlohmann::json::value_t::string:
        out.kind_ = Json::Kind::String;
        out.string_ = j.get<std::string>();
        break;
      case nlohmann::json::value_t::array:
        out.kind_ = Json::Kind::Array;
        for (const auto& e : j) out.values_.push_back(from(e));
        break;
      case nlohmann::json::value_t::object:
        out.kind_ = Json::Kind::Object;
        for (const auto& [k, v] : j.items()) {
          out.keys_.push_back(k);
          out.values_.push_back(from(v));
        }
        break;
      case nlohmann::json::value_t::binary:
        throw std::runtime_error("binary JSON values are not read");
    }
    return out;
  }

  static nlohmann::json to(const Json& j) {
    switch (j.kind_) {
      case Json::Kind::Null:
        return nullptr;
      case Json::Kind::Boolean:
        return j.boolean_;
      case Json::Kind::Integer:
        return j.integer_;
      case Json::Kind::Unsigned:
        return j.unsigned_;
      case Json::Kind::Float:
        return j.float_;
      case Json::Kind::String:
        return j.string_;
      case Json::Kind::Array: {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : j.values_) out.push_back(to(e));
        return out;
      }
      case Json::Kind::Object: {
        nlohmann::json out = nlohmann::json::object();
        for (std::size_t i = 0; i < j.keys_.size(); ++i) out[j.keys_[i]] = to(j.values_[i]);
        return out;
      }
    }
    return nullptr;
  }
};

Json Json::parse(std::string_view text) { return JsonBuilder::from(nlohmann::json::parse(text)); }

Json Json::of_integer(std::int64_t v) {
  Json j;
  j.kind_ = Kind::Integer;
  j.integer_ = v;
  return j;
}

Json Json::of_unsigned(std::uint64_t v) {
  Json j;
  j.kind_ = Kind::Unsigned;
  j.unsigned_ = v;
  return j;
}

Json Json::of_float(double v) {
  Json j;
  j.kind_ = Kind::Float;
  j.float_ = v;
  return j;
}

const Json& Json::operator[](std::size_t i) const {
  return kind_ == Kind::Array && i < values_.size() ? values_[i] : kNull;
}

const Json& Json::operator[](std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return values_[i];
  }
  return kNull;
}

bool Json::contains(std::string_view key) const { return &(*this)[key] != &kNull; }

double Json::number() const {
  if (kind_ == Kind::Integer) return static_cast<double>(integer_);
  if (kind_ == Kind::Unsigned) return static_cast<double>(unsigned_);
  return kind_ == Kind::Float ? float_ : 0;
}

// As the JSON library compares: numbers by value across their kinds (an integer and an unsigned
// through the signed type), objects whatever their members' order.
bool operator==(const Json& a, const Json& b) { return JsonBuilder::to(a) == JsonBuilder::to(b); }

std::ostream& operator<<(std::ostream& os, const Json& j) { return os << JsonBuilder::to(j).dump(); }

}  // namespace zul::profiler::testing
