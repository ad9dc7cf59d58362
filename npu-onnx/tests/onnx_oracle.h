// libonnx as a test oracle: parse model bytes with the library and compare models field by field.
#pragma once

#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <onnx/onnx_pb.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace npu_onnx::testing {

// Fields of the library's schema that our message set does not model (later ONNX versions).
inline const std::set<std::string>& unmodelled_fields() {
  static const std::set<std::string> fields{
      "onnx.ModelProto.functions",       "onnx.TypeProto.sparse_tensor_type", "onnx.TypeProto.optional_type",
      "onnx.TypeProto.opaque_type",      "onnx.AttributeProto.tp",            "onnx.AttributeProto.type_protos",
  };
  return fields;
}

// Removes from m, recursively, every field our message set drops on decoding, and unknown fields.
inline void strip_unmodelled(google::protobuf::Message& m) {
  const auto* refl = m.GetReflection();
  refl->MutableUnknownFields(&m)->Clear();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (unmodelled_fields().count(f->full_name())) {
      refl->ClearField(&m, f);
    } else if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) strip_unmodelled(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        strip_unmodelled(*refl->MutableMessage(&m, f));
      }
    }
  }
}

// Parses bytes with the library; false when it refuses them.
inline bool library_parse(const std::vector<uint8_t>& bytes, onnx::ModelProto& out) {
  return out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// True when the library reads both byte strings as the same model once the fields we do not model
// are stripped from the original; a field at its default equals an absent one (proto3 presence),
// and NaN equals NaN. *report describes the differences.
inline bool library_equivalent(const std::vector<uint8_t>& original, const std::vector<uint8_t>& ours,
                               std::string* report) {
  onnx::ModelProto a, b;
  if (!library_parse(original, a)) {
    *report = "library refuses the original";
    return false;
  }
  if (!library_parse(ours, b)) {
    *report = "library refuses our bytes";
    return false;
  }
  strip_unmodelled(a);
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer diff;
  diff.set_field_comparator(&comparator);
  diff.set_message_field_comparison(google::protobuf::util::MessageDifferencer::EQUIVALENT);
  diff.ReportDifferencesToString(report);
  return diff.Compare(a, b);
}

}  // namespace npu_onnx::testing
