// The table of the 130 operator kinds: one row per kind drives the enum, the records, the names,
// the classifications and the display texts.
#pragma once

// Preprocessor iteration over up to 32 arguments, one macro per count rather than a recursion
// through nested rescans: the table is expanded in every unit of the operator model, and
// rescanning each row's fields dozens of times cost a tenth of a second per unit. More
// arguments name an undefined NPU_PP_FE_ macro, which fails to compile.
#define NPU_PP_CAT(a, b) NPU_PP_CAT_I(a, b)
// Does the paste in a second step because operands of ## are not macro-expanded first. NPU_PP_CAT
// uses its parameters without ##, so a nested call is already a number when it arrives here:
// NPU_PP_CAT(NPU_PP_FE_, NPU_PP_NARG(x, y)) becomes NPU_PP_CAT_I(NPU_PP_FE_, 2) and then
// NPU_PP_FE_2. With the ## in NPU_PP_CAT itself, the result would start with the meaningless name
// NPU_PP_FE_NPU_PP_NARG.
#define NPU_PP_CAT_I(a, b) a##b
// Counts arguments by letting them push a descending list to the right; NPU_PP_NARG_I then picks
// whatever lands in position 41. A parenthesised field such as (F, T, input) is one argument,
// because commas inside parentheses do not separate. An empty call still counts as 1, so both
// iteration macros wrap their use in __VA_OPT__ and produce nothing for an empty list. A trailing
// comma also counts, as one more, empty argument.
#define NPU_PP_NARG(...) NPU_PP_NARG_I(__VA_ARGS__, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1)
// With k arguments, position 41 holds item 41 - k of the descending list, whose value is k. For
// the 12 fields of LowLevelConv2d, _1 to _12 take the fields, _13 takes 40, _40 takes 13 and n
// takes 12. The 40 named positions and the 40 listed numbers must therefore stay equal in number.
// The count holds up to 40 arguments; from 41 on, n would be one of the caller's own arguments.
#define NPU_PP_NARG_I(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, n, ...) n
// M(a) for each argument, nothing in between.
#define NPU_PP_FOR_EACH(M, ...) __VA_OPT__(NPU_PP_CAT(NPU_PP_FE_, NPU_PP_NARG(__VA_ARGS__))(M, __VA_ARGS__))
// Ends every chain. It has no variadic part, so a call with more arguments than its rung number
// stops compiling here. No row of the kind table enters at this rung, as each has at least two
// fields, but each walk finishes on it with the row's last field.
#define NPU_PP_FE_1(M, a) M(a)
// The pattern of all higher rungs: apply M to the first argument and hand the rest to the rung one
// lower. Reshape enters here with (F, T, input) and (O, T, output), giving M((F, T, input)) M((O,
// T, output)).
#define NPU_PP_FE_2(M, a, ...) M(a) NPU_PP_FE_1(M, __VA_ARGS__)
// The number in the tail must be exactly one less than the rung's own. A tail that names its own
// rung would stay unexpanded, since the preprocessor does not replace a macro again while it is
// rescanning that macro's result. This is also why each count needs a macro name of its own.
#define NPU_PP_FE_3(M, a, ...) M(a) NPU_PP_FE_2(M, __VA_ARGS__)
// M(a) stands before the tail, so arguments are visited left to right. Where is walked as
// condition, lhs, rhs, output. Swapping the two parts would reverse the order in which walk_fields
// calls its function for each kind.
#define NPU_PP_FE_4(M, a, ...) M(a) NPU_PP_FE_3(M, __VA_ARGS__)
// Skipping a rung is caught by the compiler: if this tail named NPU_PP_FE_3, its four remaining
// arguments would reach NPU_PP_FE_1 as two, and that macro accepts one.
#define NPU_PP_FE_5(M, a, ...) M(a) NPU_PP_FE_4(M, __VA_ARGS__)
// Too few arguments are not caught by the ladder itself. NPU_PP_FE_3(M, x) would give M(x) M()
// M(), so the rungs should be entered through NPU_PP_FOR_EACH, which derives the number from the
// arguments.
#define NPU_PP_FE_6(M, a, ...) M(a) NPU_PP_FE_5(M, __VA_ARGS__)
// AveragePool2d enters here: input and output come first, then padding, stride, kernel, clipping
// and dilation. Walk order is the order written in the row, not an order by role; in Permute, for
// instance, the attribute perm is visited between input and output.
#define NPU_PP_FE_7(M, a, ...) M(a) NPU_PP_FE_6(M, __VA_ARGS__)
// M travels down as a bare name. It is not followed by a parenthesis while it is being passed on,
// so a function-like macro stays unexpanded until M(a) is rescanned. M must therefore accept one
// argument, which for the kind table is a whole parenthesised triple.
#define NPU_PP_FE_8(M, a, ...) M(a) NPU_PP_FE_7(M, __VA_ARGS__)
// M has to unpack the triple itself. NPU_OP_WALK does so by writing NPU_OP_WALK_I directly before
// it, so (A, u64, groups) of Conv2d turns into the argument list role = A, type = u64, name =
// groups.
#define NPU_PP_FE_9(M, a, ...) M(a) NPU_PP_FE_8(M, __VA_ARGS__)
// A type in a field must not contain a comma outside parentheses. Angle brackets do not protect
// commas, so a two-parameter template written in place would split the triple into four parts
// where NPU_OP_WALK_I takes three. The rows use comma-free names such as UsizePair instead.
#define NPU_PP_FE_10(M, a, ...) M(a) NPU_PP_FE_9(M, __VA_ARGS__)
// VantorinCommand, with its 11 fields, enters here. Nine of them are input lists or optional
// inputs, followed by the outputs and the inner record.
#define NPU_PP_FE_11(M, a, ...) M(a) NPU_PP_FE_10(M, __VA_ARGS__)
// The highest rung that the kind table enters, by LowLevelConv2d and LowLevelDepthwiseConv2d with
// 12 fields each. The k-th field passes through k rungs before M sees it, so the last one,
// clipping, goes through all 12.
#define NPU_PP_FE_12(M, a, ...) M(a) NPU_PP_FE_11(M, __VA_ARGS__)
// From here up the rungs are room for wider rows: a thirteenth field in LowLevelConv2d would enter
// here with no change to these macros.
#define NPU_PP_FE_13(M, a, ...) M(a) NPU_PP_FE_12(M, __VA_ARGS__)
// Arguments are fully macro-expanded each time they are handed down. If a role letter, type or
// field name of a row is also defined as a macro at the point of expansion, it is replaced before
// M sees it, and so before NPU_OP_WALK_I turns the name into a string with #name.
#define NPU_PP_FE_14(M, a, ...) M(a) NPU_PP_FE_13(M, __VA_ARGS__)
#define NPU_PP_FE_15(M, a, ...) M(a) NPU_PP_FE_14(M, __VA_ARGS__)
// Nothing is placed between the results, so M has to bring its own punctuation. NPU_OP_WALK_I ends
// in a semicolon, which makes each field a separate statement in the body of walk_fields.
#define NPU_PP_FE_16(M, a, ...) M(a) NPU_PP_FE_15(M, __VA_ARGS__)
#define NPU_PP_FE_17(M, a, ...) M(a) NPU_PP_FE_16(M, __VA_ARGS__)
// M may expand to nothing for some arguments. In this ladder that simply drops them, since no
// separator is left behind; the comma ladder below does not allow it.
#define NPU_PP_FE_18(M, a, ...) M(a) NPU_PP_FE_17(M, __VA_ARGS__)
#define NPU_PP_FE_19(M, a, ...) M(a) NPU_PP_FE_18(M, __VA_ARGS__)
// M must not use NPU_PP_FOR_EACH itself. M(a) is expanded while the result of NPU_PP_FOR_EACH is
// still being rescanned, so an inner use of the same name would be left as plain text.
#define NPU_PP_FE_20(M, a, ...) M(a) NPU_PP_FE_19(M, __VA_ARGS__)
#define NPU_PP_FE_21(M, a, ...) M(a) NPU_PP_FE_20(M, __VA_ARGS__)
// Uses one after another are not affected by that limit. NPU_OPERATOR_KINDS calls its K once per
// row and each row runs its own iteration, which has ended before the next row starts. The 130
// rows themselves are not counted by NPU_PP_NARG, so the limit of 32 applies to the fields of one
// row only.
#define NPU_PP_FE_22(M, a, ...) M(a) NPU_PP_FE_21(M, __VA_ARGS__)
#define NPU_PP_FE_23(M, a, ...) M(a) NPU_PP_FE_22(M, __VA_ARGS__)
#define NPU_PP_FE_24(M, a, ...) M(a) NPU_PP_FE_23(M, __VA_ARGS__)
// All code generated for the table belongs to the single source line that invokes
// NPU_OPERATOR_KINDS, because an expansion contains no line breaks. Compiler messages about one
// field therefore point at that line and list the rungs passed on the way.
#define NPU_PP_FE_25(M, a, ...) M(a) NPU_PP_FE_24(M, __VA_ARGS__)
#define NPU_PP_FE_26(M, a, ...) M(a) NPU_PP_FE_25(M, __VA_ARGS__)
#define NPU_PP_FE_27(M, a, ...) M(a) NPU_PP_FE_26(M, __VA_ARGS__)
// An empty argument is still passed to M. A stray comma after the last field of a row would add
// one rung and a final M(); for NPU_OP_WALK that leaves the bare name NPU_OP_WALK_I in the
// function body, which does not compile.
#define NPU_PP_FE_28(M, a, ...) M(a) NPU_PP_FE_27(M, __VA_ARGS__)
#define NPU_PP_FE_29(M, a, ...) M(a) NPU_PP_FE_28(M, __VA_ARGS__)
#define NPU_PP_FE_30(M, a, ...) M(a) NPU_PP_FE_29(M, __VA_ARGS__)
#define NPU_PP_FE_31(M, a, ...) M(a) NPU_PP_FE_30(M, __VA_ARGS__)
// The top rung. Raising the limit to 33 takes NPU_PP_FE_33 with a tail of NPU_PP_FE_32, and
// NPU_PP_FEC_33 likewise, so that both iteration macros accept the same counts. NPU_PP_NARG needs
// no change up to 40; beyond that its number list and the parameters of NPU_PP_NARG_I have to grow
// together.
#define NPU_PP_FE_32(M, a, ...) M(a) NPU_PP_FE_31(M, __VA_ARGS__)
// M(a) for each argument, separated by commas.
#define NPU_PP_FOR_EACH_C(M, ...) __VA_OPT__(NPU_PP_CAT(NPU_PP_FEC_, NPU_PP_NARG(__VA_ARGS__))(M, __VA_ARGS__))
// The last item is written without a comma, so the list never ends in one. That keeps the result
// usable where C++ forbids a trailing comma, such as parameter lists and call arguments.
#define NPU_PP_FEC_1(M, a) M(a)
// The comma belongs to the rung, not to M: two arguments give M(x), M(y). An M that adds its own
// comma would produce an empty place in the list.
#define NPU_PP_FEC_2(M, a, ...) M(a), NPU_PP_FEC_1(M, __VA_ARGS__)
// A list of n arguments gets n - 1 commas, here two: M(x), M(y), M(z). The tails must stay inside
// the NPU_PP_FEC_ family; a tail in NPU_PP_FE_ would lose the commas of all items after it.
#define NPU_PP_FEC_3(M, a, ...) M(a), NPU_PP_FEC_2(M, __VA_ARGS__)
// M cannot skip an argument by expanding to nothing, as the comma around it would remain: with an
// empty second result, four arguments give M(w), , M(y), M(z).
#define NPU_PP_FEC_4(M, a, ...) M(a), NPU_PP_FEC_3(M, __VA_ARGS__)
// If M expands to text with a comma of its own outside parentheses, that argument contributes
// several items. An M that writes a type and a name with only a space between them keeps one item
// per field.
#define NPU_PP_FEC_5(M, a, ...) M(a), NPU_PP_FEC_4(M, __VA_ARGS__)
#define NPU_PP_FEC_6(M, a, ...) M(a), NPU_PP_FEC_5(M, __VA_ARGS__)
// An empty argument list gives no text at all, so punctuation that the caller writes before the
// list stays behind. A comma or colon in front of NPU_PP_FOR_EACH_C therefore needs its own
// __VA_OPT__ if the list can be empty.
#define NPU_PP_FEC_7(M, a, ...) M(a), NPU_PP_FEC_6(M, __VA_ARGS__)
#define NPU_PP_FEC_8(M, a, ...) M(a), NPU_PP_FEC_7(M, __VA_ARGS__)
// Items keep the order of the arguments. For the nine fields of Conv2d the list would start with
// input, filter, bias and output and end with groups, so anything positional that is built from it
// changes when a row's fields are reordered.
#define NPU_PP_FEC_9(M, a, ...) M(a), NPU_PP_FEC_8(M, __VA_ARGS__)
#define NPU_PP_FEC_10(M, a, ...) M(a), NPU_PP_FEC_9(M, __VA_ARGS__)
#define NPU_PP_FEC_11(M, a, ...) M(a), NPU_PP_FEC_10(M, __VA_ARGS__)
// The order of the text is not always the order of evaluation. Items placed in a function call's
// parentheses may be evaluated in any order, while items in a braced initialiser list are
// evaluated left to right.
#define NPU_PP_FEC_12(M, a, ...) M(a), NPU_PP_FEC_11(M, __VA_ARGS__)
#define NPU_PP_FEC_13(M, a, ...) M(a), NPU_PP_FEC_12(M, __VA_ARGS__)
#define NPU_PP_FEC_14(M, a, ...) M(a), NPU_PP_FEC_13(M, __VA_ARGS__)
// The commas appear only in the result and do not disturb the ladder's own argument matching. If
// the result is passed on through a second macro, however, it is split there at each of them, in
// the same way that NPU_PP_NARG_I receives separate arguments from NPU_PP_NARG.
#define NPU_PP_FEC_15(M, a, ...) M(a), NPU_PP_FEC_14(M, __VA_ARGS__)
#define NPU_PP_FEC_16(M, a, ...) M(a), NPU_PP_FEC_15(M, __VA_ARGS__)
#define NPU_PP_FEC_17(M, a, ...) M(a), NPU_PP_FEC_16(M, __VA_ARGS__)
#define NPU_PP_FEC_18(M, a, ...) M(a), NPU_PP_FEC_17(M, __VA_ARGS__)
#define NPU_PP_FEC_19(M, a, ...) M(a), NPU_PP_FEC_18(M, __VA_ARGS__)
// The remaining arguments are counted once, at the entry; the rungs do not check them again.
// Entering at 20 with 20 arguments leaves 19 for NPU_PP_FEC_19 and so on down to one for
// NPU_PP_FEC_1.
#define NPU_PP_FEC_20(M, a, ...) M(a), NPU_PP_FEC_19(M, __VA_ARGS__)
#define NPU_PP_FEC_21(M, a, ...) M(a), NPU_PP_FEC_20(M, __VA_ARGS__)
#define NPU_PP_FEC_22(M, a, ...) M(a), NPU_PP_FEC_21(M, __VA_ARGS__)
#define NPU_PP_FEC_23(M, a, ...) M(a), NPU_PP_FEC_22(M, __VA_ARGS__)
// M is subject to the same nesting rule as in the plain ladder: it cannot use NPU_PP_FOR_EACH_C on
// a part of its argument, because that name is still being replaced when M is expanded.
#define NPU_PP_FEC_24(M, a, ...) M(a), NPU_PP_FEC_23(M, __VA_ARGS__)
#define NPU_PP_FEC_25(M, a, ...) M(a), NPU_PP_FEC_24(M, __VA_ARGS__)
#define NPU_PP_FEC_26(M, a, ...) M(a), NPU_PP_FEC_25(M, __VA_ARGS__)
#define NPU_PP_FEC_27(M, a, ...) M(a), NPU_PP_FEC_26(M, __VA_ARGS__)
#define NPU_PP_FEC_28(M, a, ...) M(a), NPU_PP_FEC_27(M, __VA_ARGS__)
#define NPU_PP_FEC_29(M, a, ...) M(a), NPU_PP_FEC_28(M, __VA_ARGS__)
#define NPU_PP_FEC_30(M, a, ...) M(a), NPU_PP_FEC_29(M, __VA_ARGS__)
#define NPU_PP_FEC_31(M, a, ...) M(a), NPU_PP_FEC_30(M, __VA_ARGS__)
// Both ladders have to end at the same number, since the count from NPU_PP_NARG is pasted onto
// either prefix. If this one were shorter, a wide row would work in statement form, as in
// walk_fields, and fail only where the same row is expanded as a comma list.
#define NPU_PP_FEC_32(M, a, ...) M(a), NPU_PP_FEC_31(M, __VA_ARGS__)

// One row per kind, in kind-index order (the compact variant index; protobuf field = index + 1):
//   K(Kind, low-level class, layout conversion class, display format, fields...)
// low-level class: LL always, LV only on Vantorin, NL never.
// layout class: IM Implicit, TR Transparent, AT Attribute, TE Terminate, ST the stored attribute,
//   ND Transparent when input and output have the same number of axes else Terminate,
//   UN not determined.
// display format: literal text with {field} (display form) and {field:?} (debug form).
// field: (role, type, name). role: F fixed input, FX fixed input used as scratch/table,
//   I input (lists, optional or embedded tensors; not a fixed input), IX the same used as scratch,
//   O output, A attribute.
#define NPU_OPERATOR_KINDS(K)                                                                     \
  K(AveragePool2d, NL, IM,                                                                        \
    "AveragePool2d\n{padding}\nstride: {stride}\nkernel: {kernel}\nclipping: {clipping}\ndilation: {dilation}", \
    (F, T, input), (O, T, output), (A, Padding, padding), (A, HeightWidth, stride),               \
    (A, HeightWidth, kernel), (A, Clipping, clipping), (A, HeightWidth, dilation))                \
  K(MaxPool2d, NL, IM,                                                                            \
    "MaxPool2d\n{padding}\nstride: {stride}\nkernel: {kernel}\nclipping: {clipping}\ndilation: {dilation}\npad_value: {pad_value}", \
    (F, T, input), (O, T, output), (A, Padding, padding), (A, HeightWidth, stride),               \
    (A, HeightWidth, kernel), (A, Clipping, clipping), (A, HeightWidth, dilation),                \
    (A, PadValue, pad_value))                                                                     \
  K(Conv2dTranspose, NL, IM,                                                                      \
    "Conv2dTranspose\n{padding}\nstride: {stride}, dilation: {dilation},\nclipping: {clipping}\ngroups: {groups}", \
    (F, T, input), (F, T, filter), (F, T, bias), (O, T, output), (A, Padding, padding),           \
    (A, HeightWidth, stride), (A, HeightWidth, dilation), (A, Clipping, clipping), (A, u64, groups)) \
  K(Conv2d, NL, IM,                                                                               \
    "Conv2d\n{padding}\nstride: {stride}, dilation: {dilation},\nclipping: {clipping},\ngroups: {groups}", \
    (F, T, input), (F, T, filter), (F, T, bias), (O, T, output), (A, Padding, padding),           \
    (A, HeightWidth, stride), (A, HeightWidth, dilation), (A, Clipping, clipping), (A, u64, groups)) \
  K(DepthwiseConv2d, NL, IM,                                                                      \
    "DepthwiseConv2d\n{padding}\nstride: {stride}, dilation: {dilation},\nclipping: {clipping}",  \
    (F, T, input), (F, T, filter), (F, T, bias), (O, T, output), (A, Padding, padding),           \
    (A, HeightWidth, stride), (A, HeightWidth, dilation), (A, Clipping, clipping))                \
  K(Softmax, NL, TR, "Softmax\nbeta: {beta}\naxis: {axis}", (F, T, input), (O, T, output),        \
    (A, f32, beta), (A, u64, axis))                                                               \
  K(Reshape, NL, TE, "Reshape", (F, T, input), (O, T, output))                                    \
  K(Add, NL, TR, "Add", (F, T, lhs), (F, T, rhs), (O, T, output))                                 \
  K(LowLevelAdd, LL, UN,                                                                          \
    "LowLevelAdd\noriginal_lhs_shape: {original_lhs_shape}\noriginal_rhs_shape: {original_rhs_shape}\noriginal_output_shape: {original_output_shape}", \
    (F, T, lhs), (F, T, rhs), (O, T, output), (A, LabeledShape, original_lhs_shape),              \
    (A, LabeledShape, original_rhs_shape), (A, LabeledShape, original_output_shape))              \
  K(Mul, NL, TR, "Mul", (F, T, lhs), (F, T, rhs), (O, T, output))                                 \
  K(LowLevelMul, LL, UN,                                                                          \
    "LowLevelMul\noriginal_lhs_shape: {original_lhs_shape}\noriginal_rhs_shape: {original_rhs_shape}\noriginal_output_shape: {original_output_shape}", \
    (F, T, lhs), (F, T, rhs), (O, T, output), (A, LabeledShape, original_lhs_shape),              \
    (A, LabeledShape, original_rhs_shape), (A, LabeledShape, original_output_shape))              \
  K(Concatenation, NL, TR, "Concatenation\naxis: {axis}", (I, TL, inputs), (O, T, output),        \
    (A, AxisIndex, axis))                                                                         \
  K(Quantize, NL, TR, "Quantize", (F, T, input), (O, T, output))                                  \
  K(Dequantize, NL, TR, "Dequantize", (F, T, input), (O, T, output))                              \
  K(Requantize, NL, TR, "Requantize\nclipping: {clipping}", (F, T, input), (O, T, output),        \
    (A, Clipping, clipping))                                                                      \
  K(LowLevelRequantize, LL, UN, "LowLevelRequantize\nclipping: {clipping}", (F, T, input),        \
    (O, T, output), (A, Clipping, clipping))                                                      \
  K(Sigmoid, NL, TR, "Sigmoid", (F, T, input), (O, T, output))                                    \
  K(Slice, NL, TR, "Slice\noffset: {offset}\nsteps: {steps}", (F, T, input), (O, T, output),      \
    (A, U64L, offset), (A, I64L, steps))                                                          \
  K(Transpose, NL, AT, "Transpose", (F, T, input), (O, T, output))                                \
  K(Pad, NL, TR, "Pad\npad: {pad}\nvalue: {value}", (F, T, input), (O, T, output),                \
    (A, UsizePairL, pad), (A, PadValue, value))                                                   \
  K(LowLevelTranspose, LL, UN,                                                                    \
    "LowLevelTranspose\ninput_slice: {input_slice}\noutput_slice: {output_slice}",                \
    (F, T, input), (O, T, output), (IX, BroadcastType, broadcast_type),                           \
    (A, AxisSliceL, input_slice), (A, AxisSliceL, output_slice), (A, AxisL, broadcast_axes))      \
  K(LowLevelIntraPad, LL, UN, "LowLevelIntraPad\noutput_slice: {output_pad}", (F, T, input),      \
    (O, T, output), (A, AxisSliceL, output_pad))                                                  \
  K(LowLevelConv2d, LL, UN,                                                                       \
    "LowLevelConv2d\nhorizontal_padding: {horizontal_padding}\nstride: {stride}, dilation: {dilation}\noriginal_input_shape: {original_input_shape}\noriginal_filter_shape: {original_filter_shape}\noriginal_bias_shape: {original_bias_shape}\noriginal_output_shape: {original_output_shape}\nclipping: {clipping}", \
    (F, T, input), (F, T, filter), (F, T, bias), (O, T, output),                                  \
    (A, UsizePair, horizontal_padding), (A, HeightWidth, stride), (A, HeightWidth, dilation),     \
    (A, LabeledShape, original_input_shape), (A, LabeledShape, original_filter_shape),            \
    (A, LabeledShape, original_bias_shape), (A, LabeledShape, original_output_shape),             \
    (A, Clipping, clipping))                                                                      \
  K(LowLevelDepthwiseConv2d, LL, UN,                                                              \
    "LowLevelDepthwiseConv2d\nhorizontal_padding: {horizontal_padding}\nstride: {stride}, dilation: {dilation}\noriginal_input_shape: {original_input_shape}\noriginal_filter_shape: {original_filter_shape}\noriginal_bias_shape: {original_bias_shape}\noriginal_output_shape: {original_output_shape}\nclipping: {clipping}", \
    (F, T, input), (F, T, filter), (F, T, bias), (O, T, output),                                  \
    (A, UsizePair, horizontal_padding), (A, HeightWidth, stride), (A, HeightWidth, dilation),     \
    (A, LabeledShape, original_input_shape), (A, LabeledShape, original_filter_shape),            \
    (A, LabeledShape, original_bias_shape), (A, LabeledShape, original_output_shape),             \
    (A, Clipping, clipping))                                                                      \
  K(LowLevelPad, LL, UN, "LowLevelPad\npadding: ({padding_top}, {padding_bottom})",               \
    (F, T, input), (O, T, output), (A, u64, padding_top), (A, u64, padding_bottom))               \
  K(LowLevelMask, LL, UN, "LowLevelMask\noffset: {offset}\nsize: {size}", (F, T, input),          \
    (O, T, output), (A, u64, offset), (A, u64, size))                                             \
  K(Lower, NL, UN, "Lower\n{operations}", (F, T, input), (O, T, output),                          \
    (A, AxisOperations, operations))                                                              \
  K(Unlower, NL, UN, "Unlower\n{operations}", (F, T, input), (O, T, output),                      \
    (A, AxisOperations, operations))                                                              \
  K(LowerFilter, NL, UN, "LowerFilter", (F, T, input), (O, T, output))                            \
  K(LowerBias, NL, UN, "LowerBias", (F, T, input), (O, T, output))                                \
  K(Repartition, LL, TR, "Repartition", (F, T, input), (O, T, output), (FX, T, scratchpad1),      \
    (FX, T, scratchpad2))                                                                         \
  K(TensorDmaRepartition, LL, TR, "TensorDmaRepartition", (F, T, input), (O, T, output))          \
  K(Mean, NL, ND, "Mean\naxes: {axes}\nclipping: {clipping}", (F, T, input), (O, T, output),      \
    (A, AxisIndexL, axes), (A, Clipping, clipping))                                               \
  K(FullyConnected, NL, TE, "FullyConnected\nclipping: {clipping}", (F, T, input),                \
    (F, T, filter), (F, T, bias), (O, T, output), (A, Clipping, clipping))                        \
  K(MatMul, NL, TR, "MatMul", (F, T, lhs), (F, T, rhs), (O, T, output))                           \
  K(Gemm, NL, TR, "Gemm\nalpha: {alpha}\nbeta: {beta}\ntrans_a: {trans_a}\ntrans_b : {trans_b}",  \
    (F, T, lhs), (F, T, rhs), (F, T, bias), (O, T, output), (A, f32, alpha), (A, f32, beta),      \
    (A, bool, trans_a), (A, bool, trans_b))                                                       \
  K(LowLevelMaxPool2d, LL, UN,                                                                    \
    "LowLevelMaxPool2d\nhorizontal_padding: {horizontal_padding}\nstride: {stride}, dilation: {dilation}\noriginal_input_shape: {original_input_shape}\noriginal_filter_shape: {original_filter_shape}\noriginal_output_shape: {original_output_shape}\nclipping: {clipping}", \
    (F, T, input), (F, T, filter), (O, T, output), (A, LabeledShape, original_filter_shape),       \
    (A, UsizePair, horizontal_padding), (A, HeightWidth, stride), (A, HeightWidth, dilation),     \
    (A, LabeledShape, original_input_shape), (A, LabeledShape, original_output_shape),            \
    (A, Clipping, clipping))                                                                      \
  K(AnnotateBias, NL, UN, "AnnotateBias", (F, T, input), (O, T, output), (A, f64, input_scale),   \
    (A, f64, output_scale), (A, F64L, filter_scales))                                             \
  K(TableLookup, NL, UN, "TableLookup", (F, T, input), (F, T, table), (O, T, output))             \
  K(LowLevelTableLookup, LL, UN, "LowLevelTableLookup", (F, T, input), (F, T, table),             \
    (O, T, output))                                                                               \
  K(QuantizedSoftmax, NL, UN, "QuantizedSoftmax", (F, T, input), (F, T, table), (O, T, output))   \
  K(LowerTable, NL, UN, "LowerTable", (F, T, input), (O, T, output))                              \
  K(LowLevelSoftmax, LL, UN, "LowLevelSoftmax\noriginal_input_shape: {original_input_shape}",     \
    (F, T, input), (F, T, table), (FX, T, lookup_values), (F, T, max_bitmap),                     \
    (FX, T, scratchpad), (F, T, num_dummy), (O, T, output),                                       \
    (A, LabeledShape, original_input_shape))                                                      \
  K(Broadcast, NL, TR, "Broadcast", (F, T, input), (O, T, output))                                \
  K(LowLevelBroadcast, LL, UN,                                                                    \
    "LowLevelBroadcast\noriginal_input_shape: {original_input_shape}\noriginal_output_shape: {original_output_shape}", \
    (F, T, input), (O, T, output), (A, LabeledShape, original_input_shape),                       \
    (A, LabeledShape, original_output_shape))                                                     \
  K(Tflite, NL, ST, "Tflite\nname: {name}", (I, TL, inputs), (O, TL, outputs), (I, T, model),     \
    (A, Text, name), (A, LayoutConversionType, layout_conversion_type))                           \
  K(OnnxRuntime, NL, ST, "OnnxRuntime\nname: {name}", (I, TL, inputs), (O, TL, outputs),          \
    (I, T, model), (A, Text, name), (A, LayoutConversionType, layout_conversion_type))            \
  K(DepthToSpace, NL, IM, "DepthToSpace\nmode: {mode}", (F, T, input), (O, T, output),            \
    (A, DepthToSpaceMode, mode))                                                                  \
  K(LowLevelSlice, LL, UN, "LowLevelSlice:\naxis: {axis}, offset: {offset}", (F, T, input),       \
    (O, T, output), (A, u64, offset), (A, AxisIndex, axis))                                       \
  K(LowLevelExpand, LL, UN, "LowLevelExpand", (F, T, input), (O, T, output))                      \
  K(LowLevelReshape, LL, UN, "LowLevelReshape", (F, T, input), (O, T, output))                    \
  K(Retype, NL, TR, "Retype", (F, T, input), (O, T, output))                                      \
  K(LowLevelRetype, LL, UN, "LowLevelRetype", (F, T, input), (O, T, output))                      \
  K(IsaInstruction, LL, UN, "IsaInstruction", (I, TL, inputs), (O, T, output),                    \
    (A, Buffer, instructions))                                                                    \
  K(Permute, NL, AT, "Permute\nperm: {perm}", (F, T, input), (A, U64L, perm), (O, T, output))     \
  K(Softplus, NL, TR, "Softplus", (F, T, input), (O, T, output))                                  \
  K(Div, NL, TR, "Div", (F, T, lhs), (F, T, rhs), (O, T, output))                                 \
  K(ReduceL1, NL, ND, "ReduceL1\naxes: {axes}", (F, T, input), (O, T, output),                    \
    (A, AxisIndexL, axes))                                                                        \
  K(ReduceL2, NL, ND, "ReduceL2\naxes: {axes}", (F, T, input), (O, T, output),                    \
    (A, AxisIndexL, axes))                                                                        \
  K(L1Normalization, NL, TR, "L1Normalization\naxis: {axis}", (F, T, input), (O, T, output),      \
    (A, u64, axis))                                                                               \
  K(L2Normalization, NL, TR, "L2Normalization\naxis: {axis}", (F, T, input), (O, T, output),      \
    (A, u64, axis))                                                                               \
  K(LowLevelL2Normalization, LL, UN,                                                              \
    "LowLevelL2Normalization\noriginal_input_shape: {original_input_shape}", (F, T, input),       \
    (FX, T, squares), (FX, T, scratchpad), (F, T, num_dummy), (O, T, output),                     \
    (A, LabeledShape, original_input_shape))                                                      \
  K(Alias, NL, UN, "Alias\noffset: {offset}\nheights: {heights}", (I, TL, inputs),                \
    (O, T, output), (A, u64, offset), (A, U64L, heights))                                         \
  K(Reheight, LL, UN, "Reheight", (F, T, input), (O, T, output))                                  \
  K(LowLevelConcatenation, LL, UN, "LowLevelConcatenation\naxis: {axis}\n", (I, TL, inputs),      \
    (O, T, output), (A, AxisIndex, axis))                                                         \
  K(Move, LL, UN, "Move\n", (F, T, input), (O, T, output))                                        \
  K(ImageToColumn, NL, UN, "ImageToColumn\n{padding}\nstride: {stride}, dilation: {dilation}",    \
    (F, T, input), (O, T, output), (A, LabeledShape, filter_shape), (A, Padding, padding),        \
    (A, HeightWidth, stride), (A, HeightWidth, dilation))                                         \
  K(ArgMax, NL, TE, "ArgMax\naxis: {axis}\nselect_last_index: {select_last_index}",               \
    (F, T, input), (O, T, output), (A, u64, axis), (A, bool, select_last_index))                  \
  K(Bridge, NL, UN, "Bridge", (F, T, input), (O, T, output))                                      \
  K(Noop, NL, TR, "Noop", (F, T, input), (O, T, output))                                          \
  K(LeakyRelu, NL, TR, "LeakyRelu\nalpha: {alpha}", (F, T, input), (O, T, output),                \
    (A, f64, alpha))                                                                              \
  K(Sum, NL, TR, "Sum", (I, TL, inputs), (O, T, output))                                          \
  K(ReduceSum, NL, ND, "ReduceSum\naxes: {axes}", (F, T, input), (O, T, output),                  \
    (A, AxisIndexL, axes))                                                                        \
  K(Mlir, NL, UN, "Mlir\nname: {name}\noutput_is_returned: {output_is_returned}",                 \
    (I, TL, inputs), (O, TL, outputs), (A, Text, mlir), (A, Text, name),                          \
    (A, bool, output_is_returned))                                                                \
  K(TopOne, NL, UN,                                                                               \
    "TopOne\noriginal_shape: {original_shape:?}\naxis: {axis}\nselect_last_index: {select_last_index}", \
    (F, T, input), (O, T, output), (A, LabeledShape, original_shape), (A, u64, axis),             \
    (A, bool, select_last_index))                                                                 \
  K(ParallelogramCopy, LL, UN, "ParallelogramCopy\nvalid_slice_height: {valid_slice_height}",     \
    (F, T, input), (O, T, output), (A, u64, valid_slice_height))                                  \
  K(ParallelogramSlice, LL, UN, "ParallelogramSlice\nis_upward: {is_upward}", (F, T, input),      \
    (FX, T, scratchpad), (O, T, output), (A, bool, is_upward))                                    \
  K(LayerNormalization, NL, TR, "LayerNormalization\naxis: {axis}\nepsilon: {epsilon}",           \
    (F, T, input), (F, T, scale), (F, T, bias), (O, T, output), (A, u64, axis),                   \
    (A, f32, epsilon))                                                                            \
  K(Gather, NL, TE, "Gather\naxis: {axis}", (F, T, input), (F, T, indices), (O, T, output),       \
    (A, u64, axis))                                                                               \
  K(Pow, NL, TR, "Pow", (F, T, base), (F, T, power), (O, T, output))                              \
  K(Sub, NL, TR, "Sub", (F, T, lhs), (F, T, rhs), (O, T, output))                                 \
  K(LowLevelSub, LL, UN,                                                                          \
    "LowLevelSub\noriginal_lhs_shape: {original_lhs_shape}\noriginal_rhs_shape: {original_rhs_shape}\noriginal_output_shape: {original_output_shape}", \
    (F, T, lhs), (F, T, rhs), (O, T, output), (A, LabeledShape, original_lhs_shape),              \
    (A, LabeledShape, original_rhs_shape), (A, LabeledShape, original_output_shape))              \
  K(Gelu, NL, TR, "Gelu", (F, T, input), (O, T, output))                                          \
  K(Not, NL, TR, "Not", (F, T, input), (O, T, output))                                            \
  K(Equal, NL, TR, "Equal", (F, T, lhs), (F, T, rhs), (O, T, output))                             \
  K(Less, NL, TR, "Less", (F, T, lhs), (F, T, rhs), (O, T, output))                               \
  K(Cast, NL, TR, "Cast", (F, T, input), (O, T, output))                                          \
  K(And, NL, TR, "And", (F, T, lhs), (F, T, rhs), (O, T, output))                                 \
  K(GreaterOrEqual, NL, TR, "GreaterOrEqual", (F, T, lhs), (F, T, rhs), (O, T, output))           \
  K(Einsum, NL, TE, "Einsum\ninput_equations: {input_equations}\noutput_equation: {output_equation:?}", \
    (I, TL, inputs), (O, T, output), (A, TextL, input_equations), (A, Text, output_equation))      \
  K(Sin, NL, TR, "Sin", (F, T, input), (O, T, output))                                            \
  K(Cos, NL, TR, "Cos", (F, T, input), (O, T, output))                                            \
  K(InstanceNormalization, NL, TE, "InstanceNormalization\nepsilon: {epsilon}", (F, T, input),    \
    (F, T, scale), (F, T, bias), (O, T, output), (A, f32, epsilon))                               \
  K(ScatterElements, NL, TR, "ScatterElements\naxis: {axis}\nreduction_type: {reduction_type}",   \
    (F, T, input), (F, T, indices), (F, T, updates), (O, T, output), (A, u64, axis),              \
    (A, ScatterReductionType, reduction_type))                                                    \
  K(Tanh, NL, TR, "Tanh", (F, T, input), (O, T, output))                                          \
  K(Where, NL, TR, "Where", (F, T, condition), (F, T, lhs), (F, T, rhs), (O, T, output))          \
  K(Resize, NL, TR,                                                                               \
    "Resize\ncoordinate_transformation_mode: {coordinate_transformation_mode}\ncubic_coeff_a : {cubic_coeff_a}\nexclude_outside: {exclude_outside}\nextrapolation_value: {extrapolation_value}\nmode: {mode}\nnearest_mode: {nearest_mode}", \
    (F, T, input), (A, F32L, roi), (A, F32L, scales), (O, T, output),                             \
    (A, ResizeCoordinateTransformationMode, coordinate_transformation_mode),                      \
    (A, f32, cubic_coeff_a), (A, bool, exclude_outside), (A, f32, extrapolation_value),           \
    (A, ResizeMode, mode), (A, ResizeNearestMode, nearest_mode))                                  \
  K(Conv, NL, TE,                                                                                 \
    "Conv\n{general_padding}\nstride: {general_stride}, dilation: {general_dilation},\nclipping: {clipping},\ngroups: {groups}", \
    (F, T, input), (F, T, filter), (F, T, bias), (O, T, output),                                  \
    (A, GeneralPaddingL, general_padding), (A, U64L, general_stride),                             \
    (A, U64L, general_dilation), (A, Clipping, clipping), (A, u64, groups))                       \
  K(ConvTranspose, NL, TE,                                                                        \
    "ConvTranspose\n{general_padding}\nstride: {general_stride}, dilation: {general_dilation},\nclipping: {clipping}", \
    (F, T, input), (F, T, filter), (F, T, bias), (O, T, output),                                  \
    (A, GeneralPaddingL, general_padding), (A, U64L, general_stride),                             \
    (A, U64L, general_dilation), (A, Clipping, clipping), (A, u64, groups))                       \
  K(TestDynamicCode, LL, UN, "TestDynamicCode\ndegree: {degree}, target: {target_address}",       \
    (F, T, input), (F, T, code), (A, u64, degree), (A, u32, target_address), (O, T, output))      \
  K(SpaceToDepth, NL, IM, "SpaceToDepth\nmode: {mode}", (F, T, input), (O, T, output),            \
    (A, DepthToSpaceMode, mode))                                                                  \
  K(Exp, NL, TR, "Exp", (F, T, input), (O, T, output))                                            \
  K(Log, NL, TR, "Log", (F, T, input), (O, T, output))                                            \
  K(Erf, NL, TR, "Erf", (F, T, input), (O, T, output))                                            \
  K(Elu, NL, TR, "Elu", (F, T, input), (O, T, output), (A, f32, alpha))                           \
  K(Sqrt, NL, TR, "Sqrt", (F, T, input), (O, T, output))                                          \
  K(PermuteChannel, NL, TR, "PermuteChannel\n shape: {shape}, permutation: {permutation}",        \
    (F, T, input), (O, T, output), (A, U64L, shape), (A, U64L, permutation))                      \
  K(LowLevelEinsum, LL, UN,                                                                       \
    "LowLevelEinsum\ninput_equation: {input_equation}\nfilter_equation: {filter_equation}\noutput_equation: {output_equation}\ninput_broadcast: {input_broadcast}\nfilter_broadcast: {filter_broadcast}\noutput_broadcast: {output_broadcast}", \
    (F, T, input), (F, T, filter), (O, T, output), (A, TextL, input_equation),                    \
    (A, TextL, filter_equation), (A, TextL, output_equation), (A, CastTypeL, input_broadcast),    \
    (A, CastTypeL, filter_broadcast), (A, CastTypeL, output_broadcast))                           \
  K(LowLevelTrim, LV, UN, "LowLevelTrim\naxis: {axis}\nvalid_size: {valid_size}\nmask_value: {mask_value}", \
    (F, T, input), (O, T, output), (A, AxisTag, axis), (A, u64, valid_size), (A, f32, mask_value)) \
  K(GetSumOfExps, LV, UN, "GetSumOfExps\nbeta: {beta},\ntarget_axis_indices: {target_axis_indices}", \
    (F, T, input), (F, T, input_max), (O, T, output), (A, f32, beta),                             \
    (A, U64L, target_axis_indices))                                                               \
  K(NormalizeExps, LV, UN, "NormalizeExps\nbeta: {beta},\ntarget_axis_indices: {target_axis_indices}", \
    (F, T, input), (F, T, input_max), (F, T, sum_of_exps), (O, T, output), (A, f32, beta),        \
    (A, U64L, target_axis_indices))                                                               \
  K(LowLevelMax, LV, UN, "LowLevelMax\ntarget_axis_indices: {target_axis_indices}", (F, T, input), \
    (O, T, output), (A, U64L, target_axis_indices))                                               \
  K(LowLevelPassOps, LV, UN, "LowLevelPassOps\nops: {ops}", (I, TL, inputs), (O, T, output),      \
    (IX, PassScratchL, scratchpads), (A, PassOps, ops))                                           \
  K(Unpack, LL, UN, "Unpack", (F, T, input), (O, T, output))                                      \
  K(LowLevelTuOps, LL, UN, "LowLevelTuOps", (I, TL, inputs), (O, T, output),                      \
    (A, TensorUnitL, inner))                                                                      \
  K(LowLevelLower, LL, UN, "LowLevelLower", (F, T, input), (O, T, output))                        \
  K(LowLevelUnlower, LL, UN, "LowLevelUnlower", (F, T, input), (O, T, output))                    \
  K(TensorDmaGather, LL, UN, "TensorDmaGather", (F, T, input), (F, T, indices), (O, T, output))   \
  K(Silu, NL, TR, "Silu", (F, T, input), (O, T, output))                                          \
  K(BatchNormalization, NL, TR, "BatchNormalization\nepsilon: {epsilon}", (F, T, input),          \
    (F, T, scale), (F, T, bias), (F, T, mean), (F, T, var), (O, T, output), (A, f32, epsilon))    \
  K(TensorDmaIdentityUsingSramAndScratchPad, LL, UN, "TensorDmaIdentity", (F, T, input),          \
    (O, T, output))                                                                               \
  K(Coalesce, NL, TR, "Coalesce\noffset: {offset}\naxis: {axis}", (I, TL, inputs), (O, T, output), \
    (A, U64L, offset), (A, AxisIndex, axis))                                                      \
  K(Abs, NL, TR, "Abs", (F, T, input), (O, T, output))                                            \
  K(OstrelCommand, LL, UN, "OstrelCommand", (I, TL, inputs), (I, TL, trfs), (O, T, output),       \
    (A, OstrelCommandRecord, inner))                                                              \
  K(VantorinCommand, LL, UN, "VantorinCommand", (I, TL, sram_inputs), (I, TL, trfs),             \
    (I, TL, vrfs), (I, TL, lookup_table), (I, TL, custom_snoop_bitmap), (I, TO, vacc),            \
    (I, TO, branch_log), (I, TO, vrf_cache_scratchpad), (I, TO, shared_output), (O, TL, outputs), \
    (A, VantorinCommandRecord, inner))                                                            \
  K(SubGraph, NL, UN, "SubGraph", (I, TL, inputs), (O, TL, outputs), (A, SubGraphBody, inner))     \
  K(LowLevelTuContraction, LL, UN, "LowLevelTuContraction", (I, TL, inputs), (O, T, output),      \
    (A, TuContraction, inner))                                                                    \
  K(Primitive, NL, UN, "Primitive\n{inner}", (I, TL, inputs), (O, T, output),                     \
    (A, PrimitiveOperator, inner))                                                                \
  K(AlignedRepartition, LL, TR, "AlignedRepartition", (F, T, input), (O, T, output))              \
  K(Aten, NL, UN, "Aten\n{inner}", (I, TL, inputs), (O, T, output), (A, AtenOperator, inner))
