// TensorShape: kind dispatch of the casts, queries, rewrites, permutation and text forms.
#include "npu_ir_common/shape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>

#include "shape_math.h"

namespace npu_ir_common {

using npu::panic;

namespace {

// shape_kind_name indexes this list with the numeric value of a ShapeKind, unchecked, so the
// entries must stay in the order of the enum: one moved or inserted here alone would give other
// kinds the wrong name.
constexpr std::array<std::string_view, kShapeKindCount> kKindNames = {
    "LabeledShape", "LoweredActivationShape", "LoweredFilterShape", "LoweredBiasShape", "LoweredTableShape",
    "UnlabeledShape", "DynamicShape", "ProjectionShape", "BufferShape", "TaggedShape", "StridedShape"};

// Records that hold an axis-size map.
template <class T>
concept MapKind = requires(T t) { t.axis_size_map; };

// Being [[noreturn]] lets the lambda in axis_size_map(), which returns a reference, end in this
// call without producing a value.
[[noreturn]] void no_map() { panic("AxisSizeMap cannot be retreived"); }

// The result points into `s` and dies with it, or as soon as `s` takes on another record. On a
// mismatch the message quotes the whole shape, and `what` supplies the end of the sentence
// including its full stop.
template <class R>
const R& cast(const TensorShape& s, const char* what) {
  if (const R* r = std::get_if<R>(&s.inner())) return *r;
  throw ShapeError("tensor shape(" + s.to_string() + ") should be " + what);
}

// Sizes of the descriptors of the three parts (projection and buffer shapes).
std::vector<uint64_t> proj_sizes(const ProjectionShape& p) {
  std::vector<uint64_t> v;
  for (const auto& d : p.axes()) v.push_back(d.size);
  return v;
}

}  // namespace

std::string_view shape_kind_name(ShapeKind k) { return kKindNames[static_cast<size_t>(k)]; }

// A default shape holds the variant's first alternative, default constructed, so std::visit on
// inner_ has a record to work on from the start.
TensorShape::TensorShape() : inner_(std::in_place_index<0>) {}
TensorShape::TensorShape(const TensorShape&) = default;
TensorShape::TensorShape(TensorShape&&) noexcept = default;
TensorShape& TensorShape::operator=(const TensorShape&) = default;
TensorShape& TensorShape::operator=(TensorShape&&) noexcept = default;
TensorShape::~TensorShape() = default;
// Two shapes are equal when they hold the same kind of record and the records compare equal; an
// unlabeled and a labeled shape with the same sizes are different.
bool operator==(const TensorShape& a, const TensorShape& b) { return a.inner_ == b.inner_; }

// Only the rank is recorded. check_sizes_fit() skips such a shape, since it has no sizes to
// multiply.
TensorShape TensorShape::undetermined(uint64_t ndim) { return DynamicShape{DynamicShape::Undetermined{ndim}}; }

TensorShape TensorShape::from_four_sizes_nhcw(uint64_t n, uint64_t h, uint64_t c, uint64_t w) {
  return LabeledShape::from_four_sizes_nhcw(n, h, c, w);
}
TensorShape TensorShape::from_five_sizes_nhgcw(uint64_t n, uint64_t h, uint64_t g, uint64_t c, uint64_t w) {
  return LabeledShape::from_five_sizes_nhgcw(n, h, g, c, w);
}
TensorShape TensorShape::from_four_sizes(uint64_t n, uint64_t h, uint64_t w, uint64_t c) {
  return LabeledShape::from_four_sizes(n, h, w, c);
}
TensorShape TensorShape::try_from_four_sizes(std::vector<uint64_t> sizes) {
  return LabeledShape::try_from_four_sizes(std::move(sizes));
}
TensorShape TensorShape::try_from_four_nchw_sizes(std::vector<uint64_t> sizes) {
  return LabeledShape::try_from_four_sizes_nchw(std::move(sizes));
}
// The sizes are copied, so the span has to live only through the call.
TensorShape TensorShape::unlabeled_from_sizes(std::span<const uint64_t> sizes) {
  return UnlabeledShape{std::vector<uint64_t>(sizes.begin(), sizes.end())};
}

const LabeledShape& TensorShape::as_labeled() const { return cast<LabeledShape>(*this, "a labeled shape."); }
const UnlabeledShape& TensorShape::as_unlabeled() const {
  // Tested ahead of the cast so that a dynamic shape gets this message rather than the general one
  // about its kind.
  if (is_dynamic()) throw ShapeError("DynamicShape does not support as_unlabeled");
  return cast<UnlabeledShape>(*this, "an unlabeled shape.");
}
const LoweredActivationShape& TensorShape::as_lowered_activation() const {
  return cast<LoweredActivationShape>(*this, "a lowered activation.");
}
const LoweredFilterShape& TensorShape::as_lowered_filter() const {
  return cast<LoweredFilterShape>(*this, "a lowered filter.");
}
const LoweredBiasShape& TensorShape::as_lowered_bias() const { return cast<LoweredBiasShape>(*this, "a lowered bias."); }
const LoweredTableShape& TensorShape::as_lowered_table() const {
  return cast<LoweredTableShape>(*this, "a lowered table.");
}
const ProjectionShape& TensorShape::as_projection() const { return cast<ProjectionShape>(*this, "a projection."); }
const BufferShape& TensorShape::as_buffer_shape() const { return cast<BufferShape>(*this, "a buffer shape."); }
const TaggedShape& TensorShape::as_tagged() const { return cast<TaggedShape>(*this, "a tagged shape."); }
// The const_cast only removes the const that as_labeled() added: *this is a non-const rvalue here,
// so its record may be moved from. A wrong kind throws before anything moves; on success the shape
// keeps a moved-from record of the same kind. The three methods of this form below work alike.
LabeledShape TensorShape::into_labeled() && { return std::move(const_cast<LabeledShape&>(as_labeled())); }
LoweredActivationShape TensorShape::into_lowered_activation() && {
  return std::move(const_cast<LoweredActivationShape&>(as_lowered_activation()));
}
LoweredFilterShape TensorShape::to_lowered_filter() && {
  return std::move(const_cast<LoweredFilterShape&>(as_lowered_filter()));
}
LoweredBiasShape TensorShape::to_lowered_bias() && { return std::move(const_cast<LoweredBiasShape&>(as_lowered_bias())); }

// Counts the axes a record stores, over all its parts: a buffer shape with 1 partitioning, 2
// in-slice and 1 tail axis has rank 4.
uint64_t TensorShape::ndim() const {
  return std::visit(
      [](const auto& r) -> uint64_t {
        using T = std::decay_t<decltype(r)>;
        if constexpr (MapKind<T>) return r.axis_size_map.len();
        else if constexpr (std::is_same_v<T, UnlabeledShape>) return r.sizes.size();
        else if constexpr (std::is_same_v<T, DynamicShape>) return r.ndim();
        else if constexpr (std::is_same_v<T, StridedShape>) return r.axes.size();
        else return r.ndim();
      },
      inner_);
}

// Gives the sizes as recorded, without alignment padding, in the same order as the positions
// index() takes. The last branch serves the strided record, whose axes carry a tag, a size and a
// stride.
std::vector<uint64_t> TensorShape::stored_sizes() const {
  return std::visit(
      [](const auto& r) -> std::vector<uint64_t> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (MapKind<T>) return r.axis_size_map.sizes();
        else if constexpr (std::is_same_v<T, UnlabeledShape>) return r.sizes;
        else if constexpr (std::is_same_v<T, DynamicShape>) return r.sizes();
        else if constexpr (std::is_same_v<T, ProjectionShape>) return proj_sizes(r);
        else if constexpr (std::is_same_v<T, BufferShape>) return r.sizes();
        else if constexpr (std::is_same_v<T, TaggedShape>) return r.sizes();
        else {
          std::vector<uint64_t> v;
          for (const auto& a : r.axes) v.push_back(a.size);
          return v;
        }
      },
      inner_);
}

// A lowered activation answers with its aligned sizes, so the result can differ from
// stored_sizes() and from index() at the same position. The other kinds give the same list in
// both.
std::vector<uint64_t> TensorShape::sizes() const {
  if (const auto* la = std::get_if<LoweredActivationShape>(&inner_)) return la->aligned_sizes();
  return stored_sizes();
}

namespace {
// The product of a record's stored sizes, read in place for the kinds that hold their sizes:
// every operator's checks ask for it, and the list would be built only to be multiplied.
template <class T>
uint64_t stored_volume(const T& r, const TensorShape& shape) {
  // The product starts at 1, so a record without axes has volume 1, while one axis of size 0 makes
  // the volume 0.
  if constexpr (MapKind<T>) {
    uint64_t p = 1;
    for (const auto& e : r.axis_size_map.entries()) p = panic_checked::mul<uint64_t>(p, e.second);
    return p;
  } else if constexpr (std::is_same_v<T, UnlabeledShape>) {
    return panic_checked::product(r.sizes);
  } else if constexpr (std::is_same_v<T, StridedShape>) {
    uint64_t p = 1;
    for (const auto& a : r.axes) p = panic_checked::mul<uint64_t>(p, a.size);
    return p;
  } else {
    return panic_checked::product(shape.stored_sizes());
  }
}
}  // namespace

// Counts the elements the shape names and leaves padding out; buffer_volume() is the one to use
// for storage.
uint64_t TensorShape::volume() const {
  return std::visit([this](const auto& r) -> uint64_t { return stored_volume(r, *this); }, inner_);
}

// Counts the elements the storage spans, padding and gaps included. A strided shape of sizes {2,
// 3}, strides {8, 1} and offset 0 has volume 6, but its buffer length is 1*8 + 2*1 + 0 + 1 = 11.
// Kinds without padding or gaps of their own fall through to the plain product.
uint64_t TensorShape::buffer_volume() const {
  // The other kinds' volume is worked out in the same visit.
  return std::visit(
      [this](const auto& r) -> uint64_t {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, LoweredActivationShape>) return panic_checked::product(r.aligned_sizes());
        else if constexpr (std::is_same_v<T, BufferShape>) return r.buffer_volume();
        else if constexpr (std::is_same_v<T, ProjectionShape>) return r.buffer_volume();
        else if constexpr (std::is_same_v<T, StridedShape>) return r.buffer_len();
        else return stored_volume(r, *this);
      },
      inner_);
}

// The volume of one slice, defined for the three kinds that have a slice rule. An empty optional
// means that the kind has no such rule, which a caller must keep apart from a volume of 0.
std::optional<uint64_t> TensorShape::lowered_volume() const {
  if (const auto* la = std::get_if<LoweredActivationShape>(&inner_)) return la->aligned_slice_volume();
  if (const auto* p = std::get_if<ProjectionShape>(&inner_)) return p->slice_volume();
  if (const auto* b = std::get_if<BufferShape>(&inner_)) return b->slice_volume();
  return std::nullopt;
}

// Pads with ones up to n entries; a list that is already as long or longer comes back unchanged.
// For sizes {3, 4} and n = 4, `front` gives {1, 1, 3, 4}, and without it the ones go after the
// first axis: {3, 1, 1, 4}.
std::vector<uint64_t> TensorShape::sizes_with_ndim(uint64_t n, bool front) const {
  std::vector<uint64_t> v = sizes();
  // Inserting at begin() + 1 needs a first element. With n = 0 the loop does not run, so an empty
  // list may pass.
  if (!front && v.empty() && n > 0) panic("assertion failed: self.ndim() > 0");
  while (v.size() < n) {
    if (front) v.insert(v.begin(), 1);
    else v.insert(v.begin() + 1, 1);
  }
  return v;
}

// Puts the ones at the end: {3, 4} with n = 4 becomes {3, 4, 1, 1}. The rank check has to come
// first, because resize() would otherwise cut off trailing sizes without a word.
std::vector<uint64_t> TensorShape::sizes_padded_back(uint64_t n) const {
  if (ndim() > n) panic("assertion failed: self.ndim() <= ndim");
  std::vector<uint64_t> v = sizes();
  v.resize(n, 1);
  return v;
}

// Hands out a reference to the stored size, so for a lowered activation this is the size before
// alignment. A write through it changes neither strides nor alignments and is not validated;
// check_stored_form() has to be called again to cover it. The reference is lost when the shape
// takes on another record.
uint64_t& TensorShape::index_mut(AxisIndex i) {
  auto oob = [&](size_t len) {
    panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " + i.to_string());
  };
  return std::visit(
      [&](auto& r) -> uint64_t& {
        using T = std::decay_t<decltype(r)>;
        if constexpr (MapKind<T>) return r.axis_size_map.size_at_mut(i);
        else if constexpr (std::is_same_v<T, UnlabeledShape>) {
          if (i.to_index() >= r.sizes.size()) oob(r.sizes.size());
          return r.sizes[i.to_index()];
        } else if constexpr (std::is_same_v<T, DynamicShape>) {
          panic("DynamicShape does not support index_mut");
        } else if constexpr (std::is_same_v<T, ProjectionShape>) {
          // `r` is not const in this visitor, so the cast only undoes the const that axis() puts
          // on its result.
          return const_cast<AxisDesc&>(r.axis(i)).size;
        } else if constexpr (std::is_same_v<T, BufferShape>) {
          return r.axis_mut(i).size;
        } else if constexpr (std::is_same_v<T, TaggedShape>) {
          if (i.to_index() >= r.inner.size()) oob(r.inner.size());
          return r.inner[i.to_index()].size;
        } else {
          if (i.to_index() >= r.axes.size()) oob(r.axes.size());
          return r.axes[i.to_index()].size;
        }
      },
      inner_);
}

// Reuses the dispatch of index_mut(); the reference is read and copied out at once, so the const
// shape is not written to. The dynamic kind is caught here first, so that the message names index
// and not index_mut.
uint64_t TensorShape::index(AxisIndex i) const {
  if (is_dynamic()) panic("DynamicShape does not support index");
  return const_cast<TensorShape*>(this)->index_mut(i);
}

// Position 0 is the last axis: for sizes {2, 3, 5} and i = 1 the index is 3 - 1 - 1 = 1 and the
// result 3. It reads sizes(), so the last axis of a lowered activation counts as aligned.
uint64_t TensorShape::size_from_back(uint64_t i) const {
  auto v = sizes();
  if (v.empty() || i >= v.size()) panic("position from back out of range");
  return v[v.size() - 1 - i];
}

// Pairs each position with its stored size. Since it goes through index(), a dynamic shape with at
// least one axis panics.
std::vector<std::pair<AxisIndex, uint64_t>> TensorShape::iter() const {
  std::vector<std::pair<AxisIndex, uint64_t>> out;
  uint64_t n = ndim();
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(AxisIndex::from_index(i), index(AxisIndex::from_index(i)));
  return out;
}

namespace {
// How a strided descriptor names an axis: `size_of` and `size_mut` take only a Label tag with the
// axis's short name; `axis_size_ref` takes any tag whose text parses to the axis.
enum class StridedMatch { Label, ParsedTag };

bool names_axis(const AxisTag& tag, Axis a, StridedMatch match) {
  // A tag of another form is refused in this mode even when its text equals the short name.
  if (match == StridedMatch::Label) return tag.is_label() && tag.as_str() == a.short_name();
  try {
    return Axis::parse(tag.as_str()) == a;
  } catch (const ShapeError&) {
    return false;  // a text that is no axis name names no axis
  }
}

// The one lookup of a size by axis label behind size_of, size_mut and axis_size_ref: the size, or
// null when the shape has no such axis. Kinds without sizes by label fail in axis_size_map.
template <class Shape>
auto find_axis_size(Shape& shape, Axis a, StridedMatch match) {
  // One body serves const and mutable shapes: Shape is deduced as const TensorShape or
  // TensorShape, and that picks the accessors and the constness of the returned pointer.
  constexpr bool kConst = std::is_const_v<Shape>;
  using Size = std::conditional_t<kConst, const uint64_t, uint64_t>;
  auto& inner = [&]() -> auto& {
    if constexpr (kConst) return shape.inner();
    else return shape.inner_mut();
  }();
  // The strided kind has to be handled before the map is asked for, because it has none and
  // axis_size_map() would panic. If several axes match, the first one wins.
  if (auto* s = std::get_if<StridedShape>(&inner)) {
    for (auto& d : s->axes) {
      if (names_axis(d.tag, a, match)) return static_cast<Size*>(&d.size);
    }
    // The cast gives the null result the same type as the other returns, which a deduced return
    // type requires.
    return static_cast<Size*>(nullptr);
  }
  auto& m = [&]() -> auto& {
    if constexpr (kConst) return shape.axis_size_map();
    else return shape.axis_size_map_mut();
  }();
  // A missing axis is reported as null, not as an error, so that each caller can choose between
  // throwing and panicking.
  if (!m.contains(a)) return static_cast<Size*>(nullptr);
  if constexpr (kConst) return &m.size_of(a);
  else return &m.size_of_mut(a);
}
}  // namespace

// A missing axis throws ShapeError, which callers can catch. A kind that has no labels, such as a
// buffer shape, panics inside the lookup instead. size_of() follows the same rule.
uint64_t& TensorShape::size_mut(Axis a) {
  if (uint64_t* size = find_axis_size(*this, a, StridedMatch::Label)) return *size;
  throw ShapeError(std::string(a.long_name()) + " does not exist.");
}

uint64_t TensorShape::size_of(Axis a) const {
  if (const uint64_t* size = find_axis_size(*this, a, StridedMatch::Label)) return *size;
  throw ShapeError(std::string(a.long_name()) + " does not exist in " + to_string() + ".");
}

// Differs from size_of() in two ways: for strided shapes it accepts any tag whose text parses to
// the axis, and a missing axis is a panic rather than a ShapeError.
uint64_t TensorShape::axis_size_ref(Axis a) const {
  if (const uint64_t* size = find_axis_size(*this, a, StridedMatch::ParsedTag)) return *size;
  panic("there is no `" + std::string(a.short_name()) + "` in " + to_string());
}

// Looks at labeled shapes alone; a strided shape with a tag for the group axis still gives false.
bool TensorShape::has_group() const {
  const auto* l = std::get_if<LabeledShape>(&inner_);
  return l && l->axis_size_map.contains(Axis::Group);
}

// For a strided shape the labels are parsed from the tags, and a tag that names no axis ends in a
// panic here. Code that wants to survive such a tag has to call axis_set() itself, as
// has_pow2_leading_axes() does. Kinds with neither map nor strided axes panic in axis_size_map().
AxisSet TensorShape::axes() const {
  if (const auto* s = std::get_if<StridedShape>(&inner_)) {
    try {
      return s->axis_set();
    } catch (const ShapeError& e) {
      panic(e.what());
    }
  }
  return axis_size_map().axes();
}

// Compares the map's labels with the set position by position, without building an AxisSet from
// the map. Order counts: the same four labels in another order are not equal, which is what lets
// is_nchw() and is_nhcw() tell the layouts apart.
bool TensorShape::axes_equal(const AxisSet& set) const {
  const AxisSizeMap* map = std::visit(
      [](const auto& r) -> const AxisSizeMap* {
        if constexpr (MapKind<std::decay_t<decltype(r)>>) return &r.axis_size_map;
        else return nullptr;
      },
      inner_);
  // Without a map (strided and the like) the axes come from their own rule, or fail as axes() does.
  if (map == nullptr) return axes() == set;
  // Equal lengths keep the running index into set.axes() within range in the loop below.
  if (map->len() != set.len()) return false;
  std::size_t i = 0;
  for (const auto& e : *map)
    if (!(e.first == set.axes()[i++])) return false;
  return true;
}

// The position is counted in axes(): in a shape labeled N, H, C, W the channel is at 2. position()
// reports a missing axis as a negative number, which must be sorted out before the cast to an
// unsigned type.
AxisIndex TensorShape::axis_index(Axis a) const {
  AxisSet s = axes();
  int p = s.position(a);
  if (p < 0) throw ShapeError(std::string(a.long_name()) + " does not exist in " + to_string() + ".");
  return AxisIndex(static_cast<uint8_t>(p));
}

Axis TensorShape::axis_at(size_t i) const { return axes().at(i); }

// True for a shape of the rank of NHWC whose first size is a power of two and whose listed
// positions are all width, height or channel. With axes N, H, C, W and a first size of 4,
// positions {1, 3} pass; position 0 (batch) fails, and so does a first size of 6. An empty list
// leaves just the tests of rank and first size.
bool has_pow2_leading_axes(const TensorShape& shape, std::span<const AxisIndex> axes) {
  if (shape.ndim() != AXES_NHWC_NDIM()) return false;
  // Only kinds that carry axis labels can name Width, Height or Channel; an unlabeled (or
  // otherwise label-less) shape fails at its first listed position instead of panicking.
  std::optional<AxisSet> labels;
  if (std::visit([](const auto& r) { return MapKind<std::decay_t<decltype(r)>>; }, shape.inner())) {
    labels = shape.axes();
  } else if (const auto* strided = std::get_if<StridedShape>(&shape.inner())) {
    // Asks axis_set() directly because axes() would turn the ShapeError into a panic. After a
    // failed parse `labels` stays empty, and the loop answers false at its first entry.
    try {
      labels = strided->axis_set();
    } catch (const ShapeError&) {
    }
  }
  for (AxisIndex a : axes) {
    if (a.to_index() >= shape.ndim()) return false;  // the caller's kernel reports the position
    if (!labels) return false;
    const Axis label = labels->at(a.to_index());
    if (label != Axis::Width && label != Axis::Height && label != Axis::Channel) return false;
  }
  // A first size of 0 has no bit set and therefore gives false.
  return std::has_single_bit(shape.sizes()[0]);
}

Axis TensorShape::last_axis() const {
  AxisSet s = axes();
  // Without this check len() - 1 would wrap around for an empty set.
  if (s.empty()) panic("shape without axes");
  return s.at(s.len() - 1);
}

// The map is returned by reference into the record. Unlabeled, dynamic, projection, buffer, tagged
// and strided records have no map and panic.
const AxisSizeMap& TensorShape::axis_size_map() const {
  return std::visit(
      [](const auto& r) -> const AxisSizeMap& {
        if constexpr (MapKind<std::decay_t<decltype(r)>>) return r.axis_size_map;
        else no_map();
      },
      inner_);
}

AxisSizeMap& TensorShape::axis_size_map_mut() { return const_cast<AxisSizeMap&>(std::as_const(*this).axis_size_map()); }

// Leaves the shape with a moved-from map, so it should be assigned anew or dropped afterwards.
AxisSizeMap TensorShape::into_axis_sizes() && { return std::move(axis_size_map_mut()); }

bool TensorShape::is_nchw() const { return axes_equal(AXES_NCHW()); }
bool TensorShape::is_nhcw() const { return axes_equal(AXES_NHCW()); }

// *this is the original side of the pair. Of it only the kind and the count of four axes are
// tested, not which axes they are; the lowered side must have exactly the standard axes.
bool TensorShape::is_standard_activation_pair(const LoweredActivationShape& lowered) const {
  bool four = (is_labeled() && as_labeled().axis_size_map.len() == 4) ||
              (is_strided() && std::get<StridedShape>(inner_).axes.size() == 4);
  return four && lowered.axes() == AXES_LOWERED_ACTIVATION();
}

// Returns sizes and strides together with a start offset, which only a strided shape can make
// non-zero.
std::pair<StrideLayout, uint64_t> TensorShape::stride_shape() const {
  if (const auto* s = std::get_if<StridedShape>(&inner_)) return s->stride_layout();
  if (const auto* p = std::get_if<ProjectionShape>(&inner_)) {
    // The projection's own strides are not used: it is converted to a buffer shape and laid out
    // afresh, with the tail rounded to its alignment and the partition counts to powers of two.
    ProjectionShape d = quorops::dense_projection_shape(p->to_buffer_shape());
    StrideLayout l;
    for (const auto& a : d.axes()) {
      l.dims.push_back(a.size);
      l.strides.push_back(panic_checked::to_u64(a.stride));
    }
    return {std::move(l), 0};
  }
  if (const auto* b = std::get_if<BufferShape>(&inner_)) return {b->stride_shape(), 0};
  // sizes() is stored_sizes() for every other kind than the lowered activation: listed once.
  std::vector<uint64_t> stored = stored_sizes();
  std::vector<uint64_t> strides;
  // The dims stay as stored while the strides step over the padding: stored sizes {2, 3, 5} with
  // aligned sizes {2, 3, 8} give dims {2, 3, 5} and strides {24, 8, 1}.
  if (const auto* la = std::get_if<LoweredActivationShape>(&inner_)) strides = row_major_strides(la->aligned_sizes());
  else strides = row_major_strides(stored);
  return {StrideLayout{std::move(stored), std::move(strides)}, 0};
}

// Here the aligned sizes serve as dims too, so the padding of a lowered activation counts as
// elements: the {2, 3, 5} stored and {2, 3, 8} aligned case gives dims {2, 3, 8}, where
// stride_shape() keeps {2, 3, 5}.
std::pair<StrideLayout, uint64_t> TensorShape::aligned_stride_shape() const {
  if (is_strided()) throw ShapeError("StridedShape does not support alinged stride shape for now. Consider to support this.");
  if (is_projection()) throw ShapeError("ProjectionShape does not support aligned stride shape.");
  return {StrideLayout::contiguous(sizes()), 0};
}

// A strided shape with a negative stride panics in unsigned_strides(). For a lowered activation
// the strides come from the aligned sizes, in agreement with stride_shape().
std::vector<uint64_t> TensorShape::strides() const {
  if (const auto* s = std::get_if<StridedShape>(&inner_)) return s->unsigned_strides();
  if (is_projection()) return stride_shape().first.strides;
  return row_major_strides(sizes());
}

uint64_t TensorShape::strided_offset() const {
  const auto* s = std::get_if<StridedShape>(&inner_);
  return s ? s->offset : 0;
}

// Replaces the offset and does not add to the old one. The new buffer length is not checked
// against 64 bits here.
void TensorShape::set_base_offset(uint64_t offset) {
  auto* s = std::get_if<StridedShape>(&inner_);
  if (!s) throw ShapeError("set_base_offset only works for StridedShape");
  s->offset = offset;
}

// Sizes follow their labels: N2 H3 C4 W5 with the order N, C, H, W becomes 2, 4, 3, 5. The equal
// lengths and the lookup by label, which throws for an axis the shape lacks, tie the order to the
// shape's axes. Starting from a copy keeps the record's other fields, such as an alignment, as
// they were. The result is written back as a map, so the kind must have one.
TensorShape TensorShape::transpose(const AxisSet& order) const {
  if (order.len() != ndim()) throw ShapeError(to_string() + " cannot be transposed " + order.to_string());
  TensorShape copy = *this;
  AxisSizeMap m;
  for (Axis a : order) m.insert(a, size_of(a));
  copy.axis_size_map_mut() = std::move(m);
  return copy;
}

// The new shape is complete before the assignment, so a throw leaves this one unchanged.
// permute_in_place() behaves the same way.
void TensorShape::transpose_in_place(const AxisSet& order) { *this = transpose(order); }

// The kind may change; what must agree is the storage, padding included. A lowered activation of
// stored sizes {2, 3, 5} aligned to {2, 3, 8} can become an unlabeled {48} but not {30}.
void TensorShape::reshape(TensorShape new_shape) {
  if (new_shape.buffer_volume() != buffer_volume())
    throw ShapeError("invalid new shape(" + new_shape.to_string() + ") for " + to_string());
  *this = std::move(new_shape);
}

// Overwrites the stored sizes and leaves tags, alignments and strides alone. The rank is checked
// before the first write, so a list of the wrong length changes nothing.
void TensorShape::set_sizes(std::span<const uint64_t> sizes) {
  if (sizes.size() != ndim())
    throw ShapeError("invalid new sizes: self.ndim() (" + std::to_string(ndim()) + ") != sizes.len() (" +
                     std::to_string(sizes.size()) + ")");
  for (size_t i = 0; i < sizes.size(); ++i) index_mut(AxisIndex::from_index(i)) = sizes[i];
}

// perm[j] is the old position of the axis that ends up at j: sizes {2, 3, 5} with {2, 0, 1} become
// {5, 2, 3}.
TensorShape TensorShape::permute(std::span<const uint64_t> perm) const {
  uint64_t n = ndim();
  auto count_error = [&] {
    return ShapeError(to_string() + " cannot be permuted with permutaion " + detail::list_text(perm));
  };
  if (perm.size() != n) throw count_error();
  // Entries out of range are refused for every kind (they would read past the axes).
  for (uint64_t p : perm)
    if (p >= n && !is_dynamic()) throw count_error();
  switch (kind()) {
    case ShapeKind::LabeledShape:
    case ShapeKind::LoweredActivationShape:
    case ShapeKind::LoweredFilterShape:
    case ShapeKind::LoweredBiasShape:
    case ShapeKind::LoweredTableShape:
      // Kinds with a map are permuted by label: the axis set is reordered first, and transpose()
      // then fetches each size by its name.
      return transpose(axes().permute(perm));
    // The range check above lets dynamic shapes pass so that they are refused with this message.
    case ShapeKind::DynamicShape:
      throw ShapeError("DynamicShape does not support permute");
    case ShapeKind::UnlabeledShape:
    case ShapeKind::BufferShape: {
      // A repeated entry would duplicate one axis and drop another: refused.
      std::vector<bool> seen(n, false);
      for (uint64_t p : perm) {
        if (seen[p]) throw count_error();
        seen[p] = true;
      }
      TensorShape out = *this;
      if (const auto* b = std::get_if<BufferShape>(&inner_)) {
        // Each part keeps its number of axes while the descriptors move across the borders: parts
        // [a], [b], [c] with {2, 0, 1} become [c], [a], [b]. Reading from *this and writing to
        // `out` keeps earlier writes from disturbing later reads.
        auto gathered = b->axes_at(perm);
        auto& ob = std::get<BufferShape>(out.inner_);
        for (size_t j = 0; j < n; ++j) ob.axis_mut(AxisIndex::from_index(j)) = std::move(gathered[j]);
      } else {
        const auto& s = std::get<UnlabeledShape>(inner_).sizes;
        auto& os = std::get<UnlabeledShape>(out.inner_).sizes;
        for (size_t j = 0; j < n; ++j) os[j] = s[perm[j]];
      }
      return out;
    }
    case ShapeKind::ProjectionShape:
    case ShapeKind::TaggedShape:
    case ShapeKind::StridedShape:
      break;
  }
  throw ShapeError("not implemented");
}

void TensorShape::permute_in_place(std::span<const uint64_t> perm) { *this = permute(perm); }

// Returns a copy, so changes to it do not reach this shape. Kinds that cannot be expressed as
// partitioning, in-slice and tail parts give an empty optional.
std::optional<BufferShape> TensorShape::buffer_shape() const {
  if (const auto* la = std::get_if<LoweredActivationShape>(&inner_)) return la->buffer_shape();
  if (const auto* p = std::get_if<ProjectionShape>(&inner_)) return p->to_buffer_shape();
  if (const auto* b = std::get_if<BufferShape>(&inner_)) return *b;
  return std::nullopt;
}

// Turns padding into real elements: a last axis of 5 aligned to 8 is stored as 8 from then on, and
// a buffer shape's tail becomes one axis of its aligned volume. volume() then counts what was
// padding before.
void TensorShape::align_in_place() {
  if (auto* la = std::get_if<LoweredActivationShape>(&inner_)) {
    la->axis_size_map.set_size_from_back(0, la->aligned_last_dim());
  } else if (auto* b = std::get_if<BufferShape>(&inner_)) {
    b->merge_tail();
  } else {
    panic("not implemented");
  }
}

// Checks that the target can hold the original, and throws ShapeError where it cannot. For an
// activation the batch must be the same, while height and channel may grow; for a projection each
// axis must keep its tag and may grow.
void TensorShape::check_lowering_target(const TensorShape& original, const TensorShape& target) {
  if (!(original.is_labeled() || original.is_unlabeled() || original.is_tagged() || original.is_strided()))
    throw ShapeError("original shape(" + original.to_string() + ") is not suitable shape for lowering.");
  if (const auto* la = std::get_if<LoweredActivationShape>(&target.inner_)) {
    // The lookups below need sizes by label. Unlabeled and tagged originals passed the first test
    // but would panic in size_of().
    if (!(original.is_labeled() || original.is_strided()))
      throw ShapeError("cannot lower unlabeled tensor into LoweredActivationShape");
    // An original without a batch axis is accepted: the ShapeError is swallowed for this lookup
    // alone. A missing height or channel goes on to the caller.
    std::optional<uint64_t> batch;
    try {
      batch = original.size_of(Axis::Batch);
    } catch (const ShapeError&) {
    }
    if (batch && *batch != la->batch())
      throw ShapeError("target batch: " + std::to_string(la->batch()) + " ==  orig batch: " + std::to_string(*batch));
    uint64_t h = original.size_of(Axis::Height);
    if (la->height() < h) throw ShapeError("target h: " + std::to_string(la->height()) + " >= h: " + std::to_string(h));
    uint64_t c = original.size_of(Axis::Channel);
    if (la->channel() < c) throw ShapeError("target c: " + std::to_string(la->channel()) + " >= c: " + std::to_string(c));
    return;
  }
  if (const auto* p = std::get_if<ProjectionShape>(&target.inner_)) {
    OriginalShape orig = OriginalShape::from_tensor_shape(original);
    // The target's descriptors as tagged entries.
    std::vector<AxisTagSize> tgt;
    for (const auto& d : p->axes()) tgt.emplace_back(d.tag, d.size);
    // The loop reads both lists with one index, so their lengths have to agree before it starts.
    if (tgt.size() != orig.inner.size()) panic("descriptor lists of different lengths in the lowering check");
    for (size_t i = 0; i < tgt.size(); ++i)
      if (tgt[i].tag != orig.inner[i].tag || tgt[i].size < orig.inner[i].size)
        throw ShapeError("lowered shape(" + TaggedShape(tgt).debug() + ") should cover original shape(" +
                         TaggedShape(orig.inner).debug() + ")");
    return;
  }
  throw ShapeError("unsupported lowering target shape: " + target.to_string());
}

// Splits the inputs into inner and outer factors. With a = 4096, b = 8, s = 64, t = 4, f = 32: ho
// = 4, h = 1, co = min(8, 16) = 8, c = 1, wo = min(64, 128) / 32 = 2, n = 4096 / 2048 = 2 and no =
// 64 / 64 = 1. When the divisions are exact, ho*h = t, co*c = b, ho*co*wo*no = s, and the factors
// other than no multiply to a.
AxisSizeMap TensorShape::lowered_table_axis_size_map_with(uint64_t a, uint64_t b, uint64_t s, uint64_t t, uint64_t f) {
  using ck = panic_checked;  // all operands are uint64_t
  // s is handed out in a fixed order: ho takes what t allows, co takes from the rest up to b, then
  // wo, and no receives what remains. Each step divides by the earlier ones, so the lines cannot
  // be reordered. If t or s is 0, ho is 0 and becomes the divisor of the next line.
  uint64_t ho = std::min(t, s);
  uint64_t h = ck::div(t, ho);
  uint64_t co = std::min(b, ck::div(s, ho));
  uint64_t c = ck::div(b, co);
  // The result is at least 1 only if a / f reaches ho * co; below that wo is 0 and so is the
  // divisor in the next line.
  uint64_t wo = ck::div(std::min(s, ck::div(a, f)), ck::mul(ho, co));
  uint64_t n = ck::div(a, ck::mul(ck::mul(ck::mul(ck::mul(ck::mul(co, c), ho), h), wo), f));
  uint64_t no = ck::div(s, ck::mul(ck::mul(ho, co), wo));
  return AxisSizeMap{{Axis::Width, f},   {Axis::HeightOuter, ho}, {Axis::Height, h},   {Axis::ChannelOuter, co},
                     {Axis::Channel, c}, {Axis::WidthOuter, wo},  {Axis::Batch, n}, {Axis::BatchOuter, no}};
}

std::string TensorShape::to_string() const {
  return std::visit([](const auto& r) { return r.to_string(); }, inner_);
}

std::ostream& operator<<(std::ostream& os, const TensorShape& s) { return os << s.to_string(); }

}  // namespace npu_ir_common

namespace npu_ir_common {

namespace {

using npu_utils::fail_checked;

// Bounds on the sizes a stored shape's queries compute. Each takes empty axes as 1, so that it
// bounds every partial product the queries form, whatever their order and whichever axes they
// take; an overflow here is an npu::Error with the arithmetic's text.
uint64_t nonzero_product(const std::vector<uint64_t>& sizes) {
  // For sizes {2^40, 2^40, 0} the full product is 0, but multiplying from the left passes through
  // 2^80. Counting the 0 as 1 makes this function report that overflow.
  uint64_t p = 1;
  for (uint64_t s : sizes) p = fail_checked::mul<uint64_t>(p, std::max<uint64_t>(s, 1));
  return p;
}

// In-slice volume times the aligned tail volume times the partition counts rounded up to powers
// of two. The alignment is known non-zero.
uint64_t buffer_volume_bound(const BufferShape& b) {
  // The tail is rounded up to a multiple of the alignment: 10 elements with alignment 8 give (10 +
  // 7) / 8 = 2 blocks, that is 16.
  const uint64_t a = b.tail_shape_alignment;
  const uint64_t tail = fail_checked::mul<uint64_t>(fail_checked::add<uint64_t>(nonzero_product(b.tail_shape.sizes()), a - 1) / a, a);
  uint64_t v = fail_checked::mul<uint64_t>(nonzero_product(b.in_slice_shape.sizes()), tail);
  for (const auto& e : b.partitioning_shape.inner) v = fail_checked::mul<uint64_t>(v, fail_checked::next_power_of_two(e.size));
  return v;
}

// (size - 1) * stride summed over the axes, plus the offset and one. Sizes are non-zero and
// strides non-negative, so the total bounds each partial sum.
uint64_t strided_len_bound(const StridedShape& s) {
  // Mirrors StridedShape::buffer_len(): sizes {2, 3}, strides {8, 1} and offset 4 give 4 + 1 + 8 +
  // 2 = 15.
  uint64_t len = fail_checked::add<uint64_t>(s.offset, 1);
  for (const auto& a : s.axes)
    len = fail_checked::add<uint64_t>(len, fail_checked::mul<uint64_t>(a.size - 1, static_cast<uint64_t>(a.stride)));
  return len;
}

// Refuses a shape whose element count, buffer volume or buffer length would not fit 64 bits;
// the kind-specific checks before have made the alignments non-zero.
void check_sizes_fit(const TensorShape& shape) {
  // An undetermined dynamic shape has no sizes yet.
  if (const auto* d = std::get_if<DynamicShape>(&shape.inner()); d && !d->is_determined()) return;
  // Updated before each group of checks, so that the handler can say which quantity overflowed.
  const char* what = "element count";
  try {
    // The product itself is dropped; the call is made for the error it raises on overflow.
    nonzero_product(shape.stored_sizes());
    what = "buffer volume";
    if (const auto* la = std::get_if<LoweredActivationShape>(&shape.inner())) {
      std::vector<uint64_t> v = la->axis_size_map.sizes();
      if (!v.empty()) {
        const uint64_t a = la->last_dim_alignment;
        // Only the last axis is aligned in a lowered activation, so it alone is rounded up before
        // the product is taken again.
        v.back() = fail_checked::mul<uint64_t>(fail_checked::add<uint64_t>(v.back(), a - 1) / a, a);
      }
      nonzero_product(v);
    } else if (const auto* p = std::get_if<ProjectionShape>(&shape.inner())) {
      buffer_volume_bound(p->to_buffer_shape());
    } else if (const auto* b = std::get_if<BufferShape>(&shape.inner())) {
      buffer_volume_bound(*b);
    } else if (const auto* s = std::get_if<StridedShape>(&shape.inner())) {
      what = "buffer length";
      strided_len_bound(*s);
    }
  } catch (const npu::Error& e) {
    throw ShapeError(std::string(what) + " of " + shape.to_string() + " overflows 64 bits: " + e.what());
  }
}

}  // namespace

// Tests the fields that later arithmetic relies on, then the sizes. The order is needed:
// check_sizes_fit() divides by the alignments, subtracts 1 from strided sizes and converts strides
// to unsigned, so zeros and negative strides must be refused before it runs.
void TensorShape::check_stored_form() const {
  if (const auto* la = std::get_if<LoweredActivationShape>(&inner_)) {
    if (la->last_dim_alignment == 0) throw ShapeError("lowered activation with last_dim_alignment 0");
    // A partition_ndim equal to the number of axes is still accepted.
    if (la->partition_ndim > la->axis_size_map.len())
      throw ShapeError("lowered activation with partition_ndim " + std::to_string(la->partition_ndim) + " beyond " +
                       std::to_string(la->axis_size_map.len()) + " axes");
  } else if (const auto* p = std::get_if<ProjectionShape>(&inner_)) {
    if (p->tail_shape_alignment == 0) throw ShapeError("projection shape with tail_shape_alignment 0");
  } else if (const auto* b = std::get_if<BufferShape>(&inner_)) {
    // A tensor's buffer shape is addressed through its stride layout, which rounds the tail.
    if (b->tail_shape_alignment == 0) throw ShapeError("buffer shape with tail_shape_alignment 0");
  } else if (const auto* f = std::get_if<LoweredFilterShape>(&inner_)) {
    // The slice fields are tested only when their flag is set; with batch_last or hw_broadcasted
    // off, a zero in them passes.
    if (f->batch_last && f->reg_slice_out_slice_batch == 0)
      throw ShapeError("lowered filter with batch_last and reg_slice_out_slice_batch 0");
    if (f->hw_broadcasted && (f->dpe_slice_height == 0 || f->dpe_slice_width == 0))
      throw ShapeError("lowered filter broadcast over an empty height or width");
  } else if (const auto* s = std::get_if<StridedShape>(&inner_)) {
    for (const auto& a : s->axes) {
      // A negative stride would turn into a huge unsigned number in strided_len_bound(), and a
      // size of 0 would wrap in its `a.size - 1`.
      if (a.stride < 0) throw ShapeError("Only supports stride >= 0, but got " + std::to_string(a.stride));
      if (a.size == 0) throw ShapeError("strided shape with an axis of size 0");
    }
  }
  check_sizes_fit(*this);
}

}  // namespace npu_ir_common
