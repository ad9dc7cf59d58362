// Our own declarations of the ONNX Runtime 1.13.1 C ABI (API version 13, Linux x86-64).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The API version to request from OrtApiBase::GetApi for ONNX Runtime 1.13.
#define NPU_ORT_API_VERSION 13

// Opaque handles: only ever used through pointers.
#define NPU_ORT_OPAQUE(X) struct X; typedef struct X X;
// The macro body already ends in a semicolon, so these uses carry none. Each use makes a separate
// struct tag, so passing an OrtSession* where an OrtValue* is expected does not compile in C++,
// which a plain void* handle would allow.
NPU_ORT_OPAQUE(OrtEnv)
NPU_ORT_OPAQUE(OrtStatus)
NPU_ORT_OPAQUE(OrtMemoryInfo)
NPU_ORT_OPAQUE(OrtIoBinding)
NPU_ORT_OPAQUE(OrtSession)
NPU_ORT_OPAQUE(OrtValue)
NPU_ORT_OPAQUE(OrtRunOptions)
NPU_ORT_OPAQUE(OrtTypeInfo)
NPU_ORT_OPAQUE(OrtTensorTypeAndShapeInfo)
NPU_ORT_OPAQUE(OrtSessionOptions)
NPU_ORT_OPAQUE(OrtCustomOpDomain)
NPU_ORT_OPAQUE(OrtMapTypeInfo)
NPU_ORT_OPAQUE(OrtSequenceTypeInfo)
NPU_ORT_OPAQUE(OrtModelMetadata)
NPU_ORT_OPAQUE(OrtThreadPoolParams)
NPU_ORT_OPAQUE(OrtThreadingOptions)
NPU_ORT_OPAQUE(OrtArenaCfg)
NPU_ORT_OPAQUE(OrtPrepackedWeightsContainer)
NPU_ORT_OPAQUE(OrtTensorRTProviderOptionsV2)
NPU_ORT_OPAQUE(OrtCUDAProviderOptionsV2)
NPU_ORT_OPAQUE(OrtCANNProviderOptions)
NPU_ORT_OPAQUE(OrtOp)
NPU_ORT_OPAQUE(OrtOpAttr)
NPU_ORT_OPAQUE(OrtKernelInfo)
NPU_ORT_OPAQUE(OrtKernelContext)
NPU_ORT_OPAQUE(OrtTrainingApi)
// Records of custom operators and GPU providers: never used here, so left incomplete.
NPU_ORT_OPAQUE(OrtCustomOp)
NPU_ORT_OPAQUE(OrtCUDAProviderOptions)
NPU_ORT_OPAQUE(OrtROCMProviderOptions)
NPU_ORT_OPAQUE(OrtTensorRTProviderOptions)
NPU_ORT_OPAQUE(OrtOpenVINOProviderOptions)
NPU_ORT_OPAQUE(OrtMIGraphXProviderOptions)
#undef NPU_ORT_OPAQUE

typedef enum ONNXTensorElementDataType {
  // These numbers match the data type numbers of the ONNX model format and cross the library
  // boundary as plain integers, so they must not be renumbered.
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED = 0,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8 = 2,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8 = 3,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16 = 4,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16 = 5,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 = 6,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
  // String elements have no fixed byte size, so they are written and read through FillStringTensor
  // and the GetStringTensor functions rather than as a raw buffer.
  ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING = 8,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL = 9,
  // There is no standard C type for this element: a buffer holds 2-byte IEEE half patterns, for
  // example 0x3C00 for 1.0, and must be converted before use as float.
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 = 10,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE = 11,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32 = 12,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64 = 13,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64 = 14,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128 = 15,
  // This is also 2 bytes wide but is the upper half of a 32-bit float, so 1.0 is 0x3F80. Its bits
  // cannot be exchanged with those of FLOAT16.
  ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16 = 16
} ONNXTensorElementDataType;

// This is the kind of a whole value, not of its elements. Check it before casting an OrtTypeInfo,
// because tensor, map and sequence details each come from a different cast function.
typedef enum ONNXType {
  ONNX_TYPE_UNKNOWN = 0,
  ONNX_TYPE_TENSOR = 1,
  ONNX_TYPE_SEQUENCE = 2,
  ONNX_TYPE_MAP = 3,
  ONNX_TYPE_OPAQUE = 4,
  ONNX_TYPE_SPARSETENSOR = 5,
  ONNX_TYPE_OPTIONAL = 6
} ONNXType;

typedef enum OrtErrorCode {
  // A successful call is reported by a NULL OrtStatus*, so a caller tests the pointer first and
  // asks for a code only when there is a status.
  ORT_OK = 0,
  ORT_FAIL = 1,
  ORT_INVALID_ARGUMENT = 2,
  ORT_NO_SUCHFILE = 3,
  ORT_NO_MODEL = 4,
  ORT_ENGINE_ERROR = 5,
  ORT_RUNTIME_EXCEPTION = 6,
  ORT_INVALID_PROTOBUF = 7,
  ORT_MODEL_LOADED = 8,
  ORT_NOT_IMPLEMENTED = 9,
  ORT_INVALID_GRAPH = 10,
  ORT_EP_FAIL = 11
} OrtErrorCode;

// Higher numbers are more severe, and the chosen level is a threshold: WARNING (2) lets 2, 3 and 4
// through and drops 0 and 1. The session and run setters take the same scale as a plain int.
typedef enum OrtLoggingLevel {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4
} OrtLoggingLevel;

typedef enum GraphOptimizationLevel {
  ORT_DISABLE_ALL = 0,
  ORT_ENABLE_BASIC = 1,
  ORT_ENABLE_EXTENDED = 2,
  // The value jumps from 2 to 99, so the levels cannot be walked by adding one or used as an array
  // index.
  ORT_ENABLE_ALL = 99
} GraphOptimizationLevel;

// Parallel mode runs independent graph nodes at the same time, and it is the mode in which the
// inter-op thread count matters.
typedef enum ExecutionMode { ORT_SEQUENTIAL = 0, ORT_PARALLEL = 1 } ExecutionMode;

typedef enum OrtAllocatorType {
  // A negative enumerator needs a signed representation, so the enum crosses the boundary as a
  // signed 32-bit int.
  OrtInvalidAllocator = -1,
  OrtDeviceAllocator = 0,
  OrtArenaAllocator = 1
} OrtAllocatorType;

typedef enum OrtMemType {
  OrtMemTypeCPUInput = -2,
  OrtMemTypeCPUOutput = -1,
  // This is an alias with the same value, -1, so a switch that lists both names as cases does not
  // compile.
  OrtMemTypeCPU = OrtMemTypeCPUOutput,
  OrtMemTypeDefault = 0
} OrtMemType;

typedef enum OrtSparseFormat {
  ORT_SPARSE_UNDEFINED = 0,
  ORT_SPARSE_COO = 1,
  ORT_SPARSE_CSRC = 2,
  // The numbers go 1, 2, 4 rather than 1, 2, 3, so each format has a bit of its own.
  ORT_SPARSE_BLOCK_SPARSE = 4
} OrtSparseFormat;

// CSR has two entries because it keeps two index arrays, while the other formats keep one. The
// numbering differs from OrtSparseFormat: COO is 1 there and 0 here, so one enum must not be cast
// to the other.
typedef enum OrtSparseIndicesFormat {
  ORT_SPARSE_COO_INDICES = 0,
  ORT_SPARSE_CSR_INNER_INDICES = 1,
  ORT_SPARSE_CSR_OUTER_INDICES = 2,
  ORT_SPARSE_BLOCK_SPARSE_INDICES = 3
} OrtSparseIndicesFormat;

// The attribute data is passed to CreateOpAttr as an untyped pointer, and this value tells the
// library how to read it.
typedef enum OrtOpAttrType {
  ORT_OP_ATTR_UNDEFINED = 0,
  ORT_OP_ATTR_INT = 1,
  ORT_OP_ATTR_INTS = 2,
  ORT_OP_ATTR_FLOAT = 3,
  ORT_OP_ATTR_FLOATS = 4,
  ORT_OP_ATTR_STRING = 5,
  ORT_OP_ATTR_STRINGS = 6
} OrtOpAttrType;

typedef enum OrtLanguageProjection {
  ORT_PROJECTION_C = 0,
  ORT_PROJECTION_CPLUSPLUS = 1,
  ORT_PROJECTION_CSHARP = 2,
  ORT_PROJECTION_PYTHON = 3,
  ORT_PROJECTION_JAVA = 4,
  ORT_PROJECTION_WINML = 5,
  ORT_PROJECTION_NODEJS = 6
} OrtLanguageProjection;

// The one record read through a pointer (32 bytes).
typedef struct OrtAllocator {
  // The 4-byte version is followed by 4 bytes of padding so that the pointers are aligned: 4 + 4 +
  // 3 * 8 = 32 bytes.
  uint32_t version;
  // The table carries no hidden object, so the caller passes the allocator itself as first
  // argument: a->Alloc(a, size).
  void* (*Alloc)(struct OrtAllocator* this_, size_t size);
  // A block must go back to the allocator it came from. Passing it to the C library's free, or to
  // another allocator, may corrupt the heap.
  void (*Free)(struct OrtAllocator* this_, void* p);
  const struct OrtMemoryInfo* (*Info)(const struct OrtAllocator* this_);
} OrtAllocator;

// The param argument is the logger_param given when the environment was created, which lets a
// plain C function reach the caller's own state. That state must therefore live as long as the
// environment.
typedef void (*OrtLoggingFunction)(void* param, OrtLoggingLevel severity, const char* category,
                                   const char* logid, const char* code_location,
                                   const char* message);
// The typedef names a pointer to a const struct, not the struct itself. The dummy member only
// gives the struct a body; the handle is a token that the caller's create function makes up and
// its join function understands.
typedef const struct OrtCustomHandleType {
  char __place_holder;
}* OrtCustomThreadHandle;
// This is the library's thread body. A custom create function has to run it on the new thread with
// the ort_worker_fn_param it was handed, or the pool gets no worker.
typedef void (*OrtThreadWorkerFn)(void* ort_worker_fn_param);
// The first argument is the caller's own pointer from the matching thread creation options setter;
// the other two belong to the library. The returned handle later comes back to the join function.
typedef OrtCustomThreadHandle (*OrtCustomCreateThreadFn)(void* ort_custom_thread_creation_options,
                                                         OrtThreadWorkerFn ort_thread_worker_fn,
                                                         void* ort_worker_fn_param);
// It must wait until the worker has finished, because the library tears down the pool's state
// after joining.
typedef void (*OrtCustomJoinThreadFn)(OrtCustomThreadHandle ort_custom_thread_handle);

// The function table of API version 13: 225 slots of 8 bytes, used only through a pointer.
// A returned OrtStatus* is NULL on success, else an error the caller releases with ReleaseStatus.
typedef struct OrtApi {
  // The position of a member is its ABI: slot n lies at byte 8 * n, so CreateSession in slot 7 is
  // read at offset 56. Adding, removing or moving a member makes later calls land in the wrong
  // function. The trailing numbers are there to check this.
  OrtStatus* (*CreateStatus)(OrtErrorCode code, const char* msg);  // 0
  OrtErrorCode (*GetErrorCode)(const OrtStatus* status);  // 1
  // The text belongs to the status, so copy it before calling ReleaseStatus.
  const char* (*GetErrorMessage)(const OrtStatus* status);  // 2
  // The environment holds the logging and shared state that sessions rely on, so create it first
  // and release it after the last session.
  OrtStatus* (*CreateEnv)(OrtLoggingLevel log_severity_level, const char* logid, OrtEnv** out);  // 3
  OrtStatus* (*CreateEnvWithCustomLogger)(OrtLoggingFunction logging_function, void* logger_param, OrtLoggingLevel log_severity_level, const char* logid, OrtEnv** out);  // 4
  OrtStatus* (*EnableTelemetryEvents)(const OrtEnv* env);  // 5
  OrtStatus* (*DisableTelemetryEvents)(const OrtEnv* env);  // 6
  // The path is a narrow string because this is the Linux ABI; on Windows the same slot takes wide
  // characters.
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options, OrtSession** out);  // 7
  // The length is in bytes. The model comes from memory, so relative paths to external weight
  // files have no model directory to start from.
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv* env, const void* model_data, size_t model_data_length, const OrtSessionOptions* options, OrtSession** out);  // 8
  // Names and values are parallel arrays: input_names[i] goes with inputs[i], and output_names[i]
  // with outputs[i]. Set an outputs entry to NULL to have the library allocate that value, which
  // the caller then releases with ReleaseValue; a non-NULL entry is used as the destination. An
  // uninitialised entry would be taken for a real value. run_options may be NULL.
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options, const char* const* input_names, const OrtValue* const* inputs, size_t input_len, const char* const* output_names, size_t output_names_len, OrtValue** outputs);  // 9
  // The parameter is an output despite its name. Settings made on the result affect sessions
  // created afterwards, not ones that already exist.
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options);  // 10
  OrtStatus* (*SetOptimizedModelFilePath)(OrtSessionOptions* options, const char* optimized_model_filepath);  // 11
  OrtStatus* (*CloneSessionOptions)(const OrtSessionOptions* in_options, OrtSessionOptions** out_options);  // 12
  OrtStatus* (*SetSessionExecutionMode)(OrtSessionOptions* options, ExecutionMode execution_mode);  // 13
  OrtStatus* (*EnableProfiling)(OrtSessionOptions* options, const char* profile_file_prefix);  // 14
  OrtStatus* (*DisableProfiling)(OrtSessionOptions* options);  // 15
  OrtStatus* (*EnableMemPattern)(OrtSessionOptions* options);  // 16
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions* options);  // 17
  OrtStatus* (*EnableCpuMemArena)(OrtSessionOptions* options);  // 18
  OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions* options);  // 19
  OrtStatus* (*SetSessionLogId)(OrtSessionOptions* options, const char* logid);  // 20
  OrtStatus* (*SetSessionLogVerbosityLevel)(OrtSessionOptions* options, int session_log_verbosity_level);  // 21
  OrtStatus* (*SetSessionLogSeverityLevel)(OrtSessionOptions* options, int session_log_severity_level);  // 22
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions* options, GraphOptimizationLevel graph_optimization_level);  // 23
  // This sets the threads used inside one operator. Zero leaves the choice to the library, and 1
  // runs the work on the calling thread alone.
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads);  // 24
  // This sets the threads that run different operators side by side, so it has an effect only with
  // ORT_PARALLEL.
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions* options, int inter_op_num_threads);  // 25
  OrtStatus* (*CreateCustomOpDomain)(const char* domain, OrtCustomOpDomain** out);  // 26
  OrtStatus* (*CustomOpDomain_Add)(OrtCustomOpDomain* custom_op_domain, const OrtCustomOp* op);  // 27
  OrtStatus* (*AddCustomOpDomain)(OrtSessionOptions* options, OrtCustomOpDomain* custom_op_domain);  // 28
  OrtStatus* (*RegisterCustomOpsLibrary)(OrtSessionOptions* options, const char* library_path, void** library_handle);  // 29
  // The counts bound the index argument of the name and type queries: with a count of 2, valid
  // indexes are 0 and 1.
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out);  // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);  // 31
  OrtStatus* (*SessionGetOverridableInitializerCount)(const OrtSession* session, size_t* out);  // 32
  // The caller owns the returned type info and releases it with ReleaseTypeInfo.
  OrtStatus* (*SessionGetInputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** type_info);  // 33
  OrtStatus* (*SessionGetOutputTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** type_info);  // 34
  OrtStatus* (*SessionGetOverridableInitializerTypeInfo)(const OrtSession* session, size_t index, OrtTypeInfo** type_info);  // 35
  // The name is a copy made with the given allocator and is freed through that same allocator, for
  // example with AllocatorFree. It must stay alive while it is used in the name arrays of Run.
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index, OrtAllocator* allocator, char** value);  // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index, OrtAllocator* allocator, char** value);  // 37
  OrtStatus* (*SessionGetOverridableInitializerName)(const OrtSession* session, size_t index, OrtAllocator* allocator, char** value);  // 38
  OrtStatus* (*CreateRunOptions)(OrtRunOptions** out);  // 39
  OrtStatus* (*RunOptionsSetRunLogVerbosityLevel)(OrtRunOptions* options, int log_verbosity_level);  // 40
  OrtStatus* (*RunOptionsSetRunLogSeverityLevel)(OrtRunOptions* options, int log_severity_level);  // 41
  OrtStatus* (*RunOptionsSetRunTag)(OrtRunOptions* options, const char* run_tag);  // 42
  OrtStatus* (*RunOptionsGetRunLogVerbosityLevel)(const OrtRunOptions* options, int* log_verbosity_level);  // 43
  OrtStatus* (*RunOptionsGetRunLogSeverityLevel)(const OrtRunOptions* options, int* log_severity_level);  // 44
  OrtStatus* (*RunOptionsGetRunTag)(const OrtRunOptions* options, const char** run_tag);  // 45
  // This may be called from another thread to stop runs that were started with these options. The
  // flag stays set, so a later Run with the same options fails until RunOptionsUnsetTerminate
  // clears it.
  OrtStatus* (*RunOptionsSetTerminate)(OrtRunOptions* options);  // 46
  OrtStatus* (*RunOptionsUnsetTerminate)(OrtRunOptions* options);  // 47
  // The allocator provides the buffer and the value owns it, so the contents are undefined until
  // the caller fills them through GetTensorMutableData.
  OrtStatus* (*CreateTensorAsOrtValue)(OrtAllocator* allocator, const int64_t* shape, size_t shape_len, ONNXTensorElementDataType type, OrtValue** out);  // 48
  // The value borrows p_data without copying, so the buffer must outlive it. p_data_len counts
  // bytes, not elements: a float tensor of shape {1, 3, 224, 224} has 150528 elements and needs
  // 602112 bytes.
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data, size_t p_data_len, const int64_t* shape, size_t shape_len, ONNXTensorElementDataType type, OrtValue** out);  // 49
  OrtStatus* (*IsTensor)(const OrtValue* value, int* out);  // 50
  // The result points into the value's own storage. It is not freed separately and dangles once
  // the value is released.
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);  // 51
  // The strings are copied into the tensor, and s_len must equal its element count.
  OrtStatus* (*FillStringTensor)(OrtValue* value, const char* const* s, size_t s_len);  // 52
  // This is the sum of the bytes of all strings without terminators. It gives the buffer size for
  // GetStringTensorContent.
  OrtStatus* (*GetStringTensorDataLength)(const OrtValue* value, size_t* len);  // 53
  // The strings are written back to back without terminators, and offsets receives the start of
  // each. For "ab", "" and "cde" the buffer is "abcde" and the offsets are 0, 2, 2; the last
  // string ends at the total length, 5.
  OrtStatus* (*GetStringTensorContent)(const OrtValue* value, void* s, size_t s_len, size_t* offsets, size_t offsets_len);  // 54
  // The result is a view into type_info: do not release it, and do not use it after type_info is
  // released. It is NULL when the type is not a tensor, even though the call succeeds.
  OrtStatus* (*CastTypeInfoToTensorInfo)(const OrtTypeInfo* type_info, const OrtTensorTypeAndShapeInfo** out);  // 55
  OrtStatus* (*GetOnnxTypeFromTypeInfo)(const OrtTypeInfo* type_info, ONNXType* out);  // 56
  OrtStatus* (*CreateTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo** out);  // 57
  OrtStatus* (*SetTensorElementType)(OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType type);  // 58
  OrtStatus* (*SetDimensions)(OrtTensorTypeAndShapeInfo* info, const int64_t* dim_values, size_t dim_count);  // 59
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info, ONNXTensorElementDataType* out);  // 60
  // Ask for this first: it gives the array length to pass to GetDimensions and
  // GetSymbolicDimensions. A scalar has a count of 0.
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);  // 61
  // In a model's input or output type, a dimension that is not fixed reads as -1. Replace it with
  // a real size before computing a buffer size or creating a tensor.
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dim_values, size_t dim_values_length);  // 62
  // The names belong to info, so they must be copied if they are to outlive it. A dimension
  // without a name gives an empty string.
  OrtStatus* (*GetSymbolicDimensions)(const OrtTensorTypeAndShapeInfo* info, const char** dim_params, size_t dim_params_length);  // 63
  // This is the product of the dimensions: {2, 3, 4} gives 24, and a scalar gives 1. Multiply by
  // the element size to get bytes.
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);  // 64
  // Unlike the result of CastTypeInfoToTensorInfo, this object is new and belongs to the caller,
  // who releases it with ReleaseTensorTypeAndShapeInfo.
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value, OrtTensorTypeAndShapeInfo** out);  // 65
  OrtStatus* (*GetTypeInfo)(const OrtValue* value, OrtTypeInfo** out);  // 66
  OrtStatus* (*GetValueType)(const OrtValue* value, ONNXType* out);  // 67
  OrtStatus* (*CreateMemoryInfo)(const char* name, OrtAllocatorType type, int id, OrtMemType mem_type, OrtMemoryInfo** out);  // 68
  // This is the short way to describe ordinary host memory, as CreateTensorWithDataAsOrtValue
  // needs for a caller's buffer. Release the result with ReleaseMemoryInfo.
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type, OrtMemoryInfo** out);  // 69
  // Equality is reported as 0, in the manner of strcmp, so the result must not be read as a
  // boolean like that of IsTensor.
  OrtStatus* (*CompareMemoryInfo)(const OrtMemoryInfo* info1, const OrtMemoryInfo* info2, int* out);  // 70
  OrtStatus* (*MemoryInfoGetName)(const OrtMemoryInfo* ptr, const char** out);  // 71
  OrtStatus* (*MemoryInfoGetId)(const OrtMemoryInfo* ptr, int* out);  // 72
  OrtStatus* (*MemoryInfoGetMemType)(const OrtMemoryInfo* ptr, OrtMemType* out);  // 73
  OrtStatus* (*MemoryInfoGetType)(const OrtMemoryInfo* ptr, OrtAllocatorType* out);  // 74
  OrtStatus* (*AllocatorAlloc)(OrtAllocator* ort_allocator, size_t size, void** out);  // 75
  OrtStatus* (*AllocatorFree)(OrtAllocator* ort_allocator, void* p);  // 76
  OrtStatus* (*AllocatorGetInfo)(const OrtAllocator* ort_allocator, const OrtMemoryInfo** out);  // 77
  // The default allocator is shared and belongs to the library, so it must not be passed to
  // ReleaseAllocator.
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);  // 78
  // This matches dimensions by their denotation, whereas AddFreeDimensionOverrideByName matches
  // the symbolic name, such as "batch".
  OrtStatus* (*AddFreeDimensionOverride)(OrtSessionOptions* options, const char* dim_denotation, int64_t dim_value);  // 79
  // For a sequence, index picks the element. For a map, index 0 gives the tensor of keys and 1 the
  // tensor of values. The caller releases the result.
  OrtStatus* (*GetValue)(const OrtValue* value, int index, OrtAllocator* allocator, OrtValue** out);  // 80
  OrtStatus* (*GetValueCount)(const OrtValue* value, size_t* out);  // 81
  // A map takes exactly two tensors, keys first and then values; a sequence takes its elements in
  // order.
  OrtStatus* (*CreateValue)(const OrtValue* const* in, size_t num_values, ONNXType value_type, OrtValue** out);  // 82
  OrtStatus* (*CreateOpaqueValue)(const char* domain_name, const char* type_name, const void* data_container, size_t data_container_size, OrtValue** out);  // 83
  OrtStatus* (*GetOpaqueValue)(const char* domain_name, const char* type_name, const OrtValue* in, void* data_container, size_t data_container_size);  // 84
  OrtStatus* (*KernelInfoGetAttribute_float)(const OrtKernelInfo* info, const char* name, float* out);  // 85
  OrtStatus* (*KernelInfoGetAttribute_int64)(const OrtKernelInfo* info, const char* name, int64_t* out);  // 86
  // The size is both input and output. Call once with a NULL out to learn the size, allocate, then
  // call again with the buffer.
  OrtStatus* (*KernelInfoGetAttribute_string)(const OrtKernelInfo* info, const char* name, char* out, size_t* size);  // 87
  OrtStatus* (*KernelContext_GetInputCount)(const OrtKernelContext* context, size_t* out);  // 88
  OrtStatus* (*KernelContext_GetOutputCount)(const OrtKernelContext* context, size_t* out);  // 89
  OrtStatus* (*KernelContext_GetInput)(const OrtKernelContext* context, size_t index, const OrtValue** out);  // 90
  // The kernel must know the output shape at this point, because the call allocates the output.
  // The value stays owned by the context and is not released by the kernel.
  OrtStatus* (*KernelContext_GetOutput)(OrtKernelContext* context, size_t index, const int64_t* dim_values, size_t dim_count, OrtValue** out);  // 91
  // The release functions from here on return nothing, so they cannot report a failure. Release
  // dependents first: values and sessions before the environment.
  void (*ReleaseEnv)(OrtEnv* input);  // 92
  void (*ReleaseStatus)(OrtStatus* input);  // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* input);  // 94
  void (*ReleaseSession)(OrtSession* input);  // 95
  void (*ReleaseValue)(OrtValue* input);  // 96
  void (*ReleaseRunOptions)(OrtRunOptions* input);  // 97
  void (*ReleaseTypeInfo)(OrtTypeInfo* input);  // 98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input);  // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions* input);  // 100
  void (*ReleaseCustomOpDomain)(OrtCustomOpDomain* input);  // 101
  // The text is given with a length and points into type_info, so use len rather than relying on a
  // terminator.
  OrtStatus* (*GetDenotationFromTypeInfo)(const OrtTypeInfo* type_info, const char** const denotation, size_t* len);  // 102
  OrtStatus* (*CastTypeInfoToMapTypeInfo)(const OrtTypeInfo* type_info, const OrtMapTypeInfo** out);  // 103
  OrtStatus* (*CastTypeInfoToSequenceTypeInfo)(const OrtTypeInfo* type_info, const OrtSequenceTypeInfo** out);  // 104
  OrtStatus* (*GetMapKeyType)(const OrtMapTypeInfo* map_type_info, ONNXTensorElementDataType* out);  // 105
  // The value type may itself be any kind, so it comes back as a new OrtTypeInfo that the caller
  // releases, whereas the key is a plain element type.
  OrtStatus* (*GetMapValueType)(const OrtMapTypeInfo* map_type_info, OrtTypeInfo** type_info);  // 106
  OrtStatus* (*GetSequenceElementType)(const OrtSequenceTypeInfo* sequence_type_info, OrtTypeInfo** type_info);  // 107
  void (*ReleaseMapTypeInfo)(OrtMapTypeInfo* input);  // 108
  void (*ReleaseSequenceTypeInfo)(OrtSequenceTypeInfo* input);  // 109
  // The result is the name of the profile file, allocated with the given allocator and freed
  // through it.
  OrtStatus* (*SessionEndProfiling)(OrtSession* session, OrtAllocator* allocator, char** out);  // 110
  OrtStatus* (*SessionGetModelMetadata)(const OrtSession* session, OrtModelMetadata** out);  // 111
  OrtStatus* (*ModelMetadataGetProducerName)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);  // 112
  OrtStatus* (*ModelMetadataGetGraphName)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);  // 113
  OrtStatus* (*ModelMetadataGetDomain)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);  // 114
  OrtStatus* (*ModelMetadataGetDescription)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);  // 115
  // A missing key is not an error: the call succeeds and value is set to NULL, so test the pointer
  // as well as the status.
  OrtStatus* (*ModelMetadataLookupCustomMetadataMap)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, const char* key, char** value);  // 116
  OrtStatus* (*ModelMetadataGetVersion)(const OrtModelMetadata* model_metadata, int64_t* value);  // 117
  void (*ReleaseModelMetadata)(OrtModelMetadata* input);  // 118
  // The pools are shared by the sessions of this environment, but a session uses them only if
  // DisablePerSessionThreads was called on its options.
  OrtStatus* (*CreateEnvWithGlobalThreadPools)(OrtLoggingLevel log_severity_level, const char* logid, const OrtThreadingOptions* tp_options, OrtEnv** out);  // 119
  OrtStatus* (*DisablePerSessionThreads)(OrtSessionOptions* options);  // 120
  OrtStatus* (*CreateThreadingOptions)(OrtThreadingOptions** out);  // 121
  void (*ReleaseThreadingOptions)(OrtThreadingOptions* input);  // 122
  // Each key and the array that holds them are separate allocations: free the num_keys strings
  // first, then the array, all through the same allocator.
  OrtStatus* (*ModelMetadataGetCustomMetadataMapKeys)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char*** keys, int64_t* num_keys);  // 123
  OrtStatus* (*AddFreeDimensionOverrideByName)(OrtSessionOptions* options, const char* dim_name, int64_t dim_value);  // 124
  OrtStatus* (*GetAvailableProviders)(char*** out_ptr, int* provider_length);  // 125
  // This pairs with GetAvailableProviders and needs the same count. Unlike the other release
  // functions it returns a status, which has to be checked and released too.
  OrtStatus* (*ReleaseAvailableProviders)(char** ptr, int providers_length);  // 126
  OrtStatus* (*GetStringTensorElementLength)(const OrtValue* value, size_t index, size_t* out);  // 127
  // The buffer length comes before the index, while FillStringTensorElement takes the index last;
  // both are integers, so a swap compiles. Size the buffer with GetStringTensorElementLength. No
  // terminator is written.
  OrtStatus* (*GetStringTensorElement)(const OrtValue* value, size_t s_len, size_t index, void* s);  // 128
  OrtStatus* (*FillStringTensorElement)(OrtValue* value, const char* s, size_t index);  // 129
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions* options, const char* config_key, const char* config_value);  // 130
  // The allocator belongs to a session, so release it with ReleaseAllocator before the session
  // goes away.
  OrtStatus* (*CreateAllocator)(const OrtSession* session, const OrtMemoryInfo* mem_info, OrtAllocator** out);  // 131
  void (*ReleaseAllocator)(OrtAllocator* input);  // 132
  // Inputs and outputs come from the binding instead of from arrays as in Run, so bind them
  // beforehand and read results from the binding afterwards.
  OrtStatus* (*RunWithBinding)(OrtSession* session, const OrtRunOptions* run_options, const OrtIoBinding* binding_ptr);  // 133
  OrtStatus* (*CreateIoBinding)(OrtSession* session, OrtIoBinding** out);  // 134
  void (*ReleaseIoBinding)(OrtIoBinding* input);  // 135
  OrtStatus* (*BindInput)(OrtIoBinding* binding_ptr, const char* name, const OrtValue* val_ptr);  // 136
  OrtStatus* (*BindOutput)(OrtIoBinding* binding_ptr, const char* name, const OrtValue* val_ptr);  // 137
  // Use this when the output's shape is not known in advance: only the memory location is given,
  // and the library allocates the value during the run.
  OrtStatus* (*BindOutputToDevice)(OrtIoBinding* binding_ptr, const char* name, const OrtMemoryInfo* mem_info_ptr);  // 138
  // All names share one buffer without separators. For outputs "out1" and "y" the buffer is
  // "out1y", lengths is {4, 1} and count is 2. Both buffer and lengths are freed through the
  // allocator.
  OrtStatus* (*GetBoundOutputNames)(const OrtIoBinding* binding_ptr, OrtAllocator* allocator, char** buffer, size_t** lengths, size_t* count);  // 139
  // Two kinds of cleanup are needed: ReleaseValue for each value, then the allocator for the array
  // itself.
  OrtStatus* (*GetBoundOutputValues)(const OrtIoBinding* binding_ptr, OrtAllocator* allocator, OrtValue*** output, size_t* output_count);  // 140
  void (*ClearBoundInputs)(OrtIoBinding* binding_ptr);  // 141
  void (*ClearBoundOutputs)(OrtIoBinding* binding_ptr);  // 142
  // The location has one index per dimension. In a tensor of shape {2, 3}, the location {1, 2} is
  // element 1 * 3 + 2 = 5. The result points into the tensor and is not freed.
  OrtStatus* (*TensorAt)(OrtValue* value, const int64_t* location_values, size_t location_values_count, void** out);  // 143
  OrtStatus* (*CreateAndRegisterAllocator)(OrtEnv* env, const OrtMemoryInfo* mem_info, const OrtArenaCfg* arena_cfg);  // 144
  OrtStatus* (*SetLanguageProjection)(const OrtEnv* ort_env, OrtLanguageProjection projection);  // 145
  OrtStatus* (*SessionGetProfilingStartTimeNs)(const OrtSession* session, uint64_t* out);  // 146
  OrtStatus* (*SetGlobalIntraOpNumThreads)(OrtThreadingOptions* tp_options, int intra_op_num_threads);  // 147
  OrtStatus* (*SetGlobalInterOpNumThreads)(OrtThreadingOptions* tp_options, int inter_op_num_threads);  // 148
  OrtStatus* (*SetGlobalSpinControl)(OrtThreadingOptions* tp_options, int allow_spinning);  // 149
  // The value is not copied, so it and its buffer must outlive the sessions created from these
  // options.
  OrtStatus* (*AddInitializer)(OrtSessionOptions* options, const char* name, const OrtValue* val);  // 150
  OrtStatus* (*CreateEnvWithCustomLoggerAndGlobalThreadPools)(OrtLoggingFunction logging_function, void* logger_param, OrtLoggingLevel log_severity_level, const char* logid, const OrtThreadingOptions* tp_options, OrtEnv** out);  // 151
  OrtStatus* (*SessionOptionsAppendExecutionProvider_CUDA)(OrtSessionOptions* options, const OrtCUDAProviderOptions* cuda_options);  // 152
  OrtStatus* (*SessionOptionsAppendExecutionProvider_ROCM)(OrtSessionOptions* options, const OrtROCMProviderOptions* rocm_options);  // 153
  OrtStatus* (*SessionOptionsAppendExecutionProvider_OpenVINO)(OrtSessionOptions* options, const OrtOpenVINOProviderOptions* provider_options);  // 154
  OrtStatus* (*SetGlobalDenormalAsZero)(OrtThreadingOptions* tp_options);  // 155
  OrtStatus* (*CreateArenaCfg)(size_t max_mem, int arena_extend_strategy, int initial_chunk_size_bytes, int max_dead_bytes_per_chunk, OrtArenaCfg** out);  // 156
  void (*ReleaseArenaCfg)(OrtArenaCfg* input);  // 157
  OrtStatus* (*ModelMetadataGetGraphDescription)(const OrtModelMetadata* model_metadata, OrtAllocator* allocator, char** value);  // 158
  // This form takes a fixed options record, while the V2 form takes an opaque object that is
  // created, updated by key and released through the table.
  OrtStatus* (*SessionOptionsAppendExecutionProvider_TensorRT)(OrtSessionOptions* options, const OrtTensorRTProviderOptions* tensorrt_options);  // 159
  OrtStatus* (*SetCurrentGpuDeviceId)(int device_id);  // 160
  OrtStatus* (*GetCurrentGpuDeviceId)(int* device_id);  // 161
  // As with string attributes, call first with a NULL out to obtain the element count, then again
  // with an array of that size.
  OrtStatus* (*KernelInfoGetAttributeArray_float)(const OrtKernelInfo* info, const char* name, float* out, size_t* size);  // 162
  OrtStatus* (*KernelInfoGetAttributeArray_int64)(const OrtKernelInfo* info, const char* name, int64_t* out, size_t* size);  // 163
  OrtStatus* (*CreateArenaCfgV2)(const char* const* arena_config_keys, const size_t* arena_config_values, size_t num_keys, OrtArenaCfg** out);  // 164
  OrtStatus* (*AddRunConfigEntry)(OrtRunOptions* options, const char* config_key, const char* config_value);  // 165
  OrtStatus* (*CreatePrepackedWeightsContainer)(OrtPrepackedWeightsContainer** out);  // 166
  void (*ReleasePrepackedWeightsContainer)(OrtPrepackedWeightsContainer* input);  // 167
  // The container lets sessions share weights that were already rearranged for fast kernels, so it
  // must outlive each session created with it.
  OrtStatus* (*CreateSessionWithPrepackedWeightsContainer)(const OrtEnv* env, const char* model_path, const OrtSessionOptions* options, OrtPrepackedWeightsContainer* prepacked_weights_container, OrtSession** out);  // 168
  OrtStatus* (*CreateSessionFromArrayWithPrepackedWeightsContainer)(const OrtEnv* env, const void* model_data, size_t model_data_length, const OrtSessionOptions* options, OrtPrepackedWeightsContainer* prepacked_weights_container, OrtSession** out);  // 169
  OrtStatus* (*SessionOptionsAppendExecutionProvider_TensorRT_V2)(OrtSessionOptions* options, const OrtTensorRTProviderOptionsV2* tensorrt_options);  // 170
  OrtStatus* (*CreateTensorRTProviderOptions)(OrtTensorRTProviderOptionsV2** out);  // 171
  // Keys and values are parallel arrays of num_keys strings; numbers are passed as text.
  OrtStatus* (*UpdateTensorRTProviderOptions)(OrtTensorRTProviderOptionsV2* tensorrt_options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);  // 172
  OrtStatus* (*GetTensorRTProviderOptionsAsString)(const OrtTensorRTProviderOptionsV2* tensorrt_options, OrtAllocator* allocator, char** ptr);  // 173
  void (*ReleaseTensorRTProviderOptions)(OrtTensorRTProviderOptionsV2* input);  // 174
  OrtStatus* (*EnableOrtCustomOps)(OrtSessionOptions* options);  // 175
  OrtStatus* (*RegisterAllocator)(OrtEnv* env, OrtAllocator* allocator);  // 176
  OrtStatus* (*UnregisterAllocator)(OrtEnv* env, const OrtMemoryInfo* mem_info);  // 177
  OrtStatus* (*IsSparseTensor)(const OrtValue* value, int* out);  // 178
  OrtStatus* (*CreateSparseTensorAsOrtValue)(OrtAllocator* allocator, const int64_t* dense_shape, size_t dense_shape_len, ONNXTensorElementDataType type, OrtValue** out);  // 179
  // The Fill functions copy values and indices into the tensor. For COO, indices_num is either the
  // number of values, with flat positions, or twice that, with row and column pairs: 3 values take
  // 3 or 6 indices.
  OrtStatus* (*FillSparseTensorCoo)(OrtValue* ort_value, const OrtMemoryInfo* data_mem_info, const int64_t* values_shape, size_t values_shape_len, const void* values, const int64_t* indices_data, size_t indices_num);  // 180
  // For the matrix {{0, 5, 0}, {7, 0, 8}} the values are 5, 7, 8, the inner indices are the
  // columns 1, 0, 2 and the outer indices are 0, 1, 3. The outer count is thus rows + 1.
  OrtStatus* (*FillSparseTensorCsr)(OrtValue* ort_value, const OrtMemoryInfo* data_mem_info, const int64_t* values_shape, size_t values_shape_len, const void* values, const int64_t* inner_indices_data, size_t inner_indices_num, const int64_t* outer_indices_data, size_t outer_indices_num);  // 181
  OrtStatus* (*FillSparseTensorBlockSparse)(OrtValue* ort_value, const OrtMemoryInfo* data_mem_info, const int64_t* values_shape, size_t values_shape_len, const void* values, const int64_t* indices_shape_data, size_t indices_shape_len, const int32_t* indices_data);  // 182
  // The values are borrowed from p_data, which must outlive the result. The tensor is incomplete
  // until one of the three Use functions below attaches its indices, which are borrowed as well.
  OrtStatus* (*CreateSparseTensorWithValuesAsOrtValue)(const OrtMemoryInfo* info, void* p_data, const int64_t* dense_shape, size_t dense_shape_len, const int64_t* values_shape, size_t values_shape_len, ONNXTensorElementDataType type, OrtValue** out);  // 183
  OrtStatus* (*UseCooIndices)(OrtValue* ort_value, int64_t* indices_data, size_t indices_num);  // 184
  OrtStatus* (*UseCsrIndices)(OrtValue* ort_value, int64_t* inner_data, size_t inner_num, int64_t* outer_data, size_t outer_num);  // 185
  // Block indices are 32-bit, while COO and CSR indices are 64-bit, so an index array cannot be
  // reused between them.
  OrtStatus* (*UseBlockSparseIndices)(OrtValue* ort_value, const int64_t* indices_shape, size_t indices_shape_len, int32_t* indices_data);  // 186
  OrtStatus* (*GetSparseTensorFormat)(const OrtValue* ort_value, OrtSparseFormat* out);  // 187
  OrtStatus* (*GetSparseTensorValuesTypeAndShape)(const OrtValue* ort_value, OrtTensorTypeAndShapeInfo** out);  // 188
  OrtStatus* (*GetSparseTensorValues)(const OrtValue* ort_value, const void** out);  // 189
  OrtStatus* (*GetSparseTensorIndicesTypeShape)(const OrtValue* ort_value, OrtSparseIndicesFormat indices_format, OrtTensorTypeAndShapeInfo** out);  // 190
  OrtStatus* (*GetSparseTensorIndices)(const OrtValue* ort_value, OrtSparseIndicesFormat indices_format, size_t* num_indices, const void** indices);  // 191
  OrtStatus* (*HasValue)(const OrtValue* value, int* out);  // 192
  OrtStatus* (*KernelContext_GetGPUComputeStream)(const OrtKernelContext* context, void** out);  // 193
  // The result is a view owned by the value, so it must not go to ReleaseMemoryInfo.
  OrtStatus* (*GetTensorMemoryInfo)(const OrtValue* value, const OrtMemoryInfo** mem_info);  // 194
  OrtStatus* (*GetExecutionProviderApi)(const char* provider_name, uint32_t version, const void** provider_api);  // 195
  // Set the create and join functions together: a thread made by the caller's code can be ended
  // only by code that understands its handle.
  OrtStatus* (*SessionOptionsSetCustomCreateThreadFn)(OrtSessionOptions* options, OrtCustomCreateThreadFn ort_custom_create_thread_fn);  // 196
  OrtStatus* (*SessionOptionsSetCustomThreadCreationOptions)(OrtSessionOptions* options, void* ort_custom_thread_creation_options);  // 197
  OrtStatus* (*SessionOptionsSetCustomJoinThreadFn)(OrtSessionOptions* options, OrtCustomJoinThreadFn ort_custom_join_thread_fn);  // 198
  OrtStatus* (*SetGlobalCustomCreateThreadFn)(OrtThreadingOptions* tp_options, OrtCustomCreateThreadFn ort_custom_create_thread_fn);  // 199
  OrtStatus* (*SetGlobalCustomThreadCreationOptions)(OrtThreadingOptions* tp_options, void* ort_custom_thread_creation_options);  // 200
  OrtStatus* (*SetGlobalCustomJoinThreadFn)(OrtThreadingOptions* tp_options, OrtCustomJoinThreadFn ort_custom_join_thread_fn);  // 201
  // This waits until bound inputs have finished copying to their device, and is called before a
  // run that depends on them.
  OrtStatus* (*SynchronizeBoundInputs)(OrtIoBinding* binding_ptr);  // 202
  OrtStatus* (*SynchronizeBoundOutputs)(OrtIoBinding* binding_ptr);  // 203
  OrtStatus* (*SessionOptionsAppendExecutionProvider_CUDA_V2)(OrtSessionOptions* options, const OrtCUDAProviderOptionsV2* cuda_options);  // 204
  OrtStatus* (*CreateCUDAProviderOptions)(OrtCUDAProviderOptionsV2** out);  // 205
  OrtStatus* (*UpdateCUDAProviderOptions)(OrtCUDAProviderOptionsV2* cuda_options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);  // 206
  OrtStatus* (*GetCUDAProviderOptionsAsString)(const OrtCUDAProviderOptionsV2* cuda_options, OrtAllocator* allocator, char** ptr);  // 207
  void (*ReleaseCUDAProviderOptions)(OrtCUDAProviderOptionsV2* input);  // 208
  OrtStatus* (*SessionOptionsAppendExecutionProvider_MIGraphX)(OrtSessionOptions* options, const OrtMIGraphXProviderOptions* migraphx_options);  // 209
  // Names and values are parallel arrays. They supply initializers that the model stores as
  // external data, which is useful for a model loaded from memory.
  OrtStatus* (*AddExternalInitializers)(OrtSessionOptions* options, const char* const* initializer_names, const OrtValue* const* initializers, size_t initializers_num);  // 210
  OrtStatus* (*CreateOpAttr)(const char* name, const void* data, int len, OrtOpAttrType type, OrtOpAttr** op_attr);  // 211
  void (*ReleaseOpAttr)(OrtOpAttr* input);  // 212
  // Two sets of parallel data describe the operator: type_constraint_names[i] pairs with
  // type_constraint_values[i], while attr_values has its own count. The input and output counts
  // fix what InvokeOp must later pass.
  OrtStatus* (*CreateOp)(const OrtKernelInfo* info, const char* op_name, const char* domain, int version, const char** type_constraint_names, const ONNXTensorElementDataType* type_constraint_values, int type_constraint_count, const OrtOpAttr* const* attr_values, int attr_count, int input_count, int output_count, OrtOp** ort_op);  // 213
  OrtStatus* (*InvokeOp)(const OrtKernelContext* context, const OrtOp* ort_op, const OrtValue* const* input_values, int input_count, OrtValue* const* output_values, int output_count);  // 214
  void (*ReleaseOp)(OrtOp* input);  // 215
  OrtStatus* (*SessionOptionsAppendExecutionProvider)(OrtSessionOptions* options, const char* provider_name, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);  // 216
  // A kernel that needs the info after its creation call has returned takes a copy, and releases
  // it with ReleaseKernelInfo.
  OrtStatus* (*CopyKernelInfo)(const OrtKernelInfo* info, OrtKernelInfo** info_copy);  // 217
  void (*ReleaseKernelInfo)(OrtKernelInfo* input);  // 218
  // This slot returns a table pointer directly instead of a status, so the result must not be
  // passed to ReleaseStatus.
  const OrtTrainingApi* (*GetTrainingApi)(uint32_t version);  // 219
  OrtStatus* (*SessionOptionsAppendExecutionProvider_CANN)(OrtSessionOptions* options, const OrtCANNProviderOptions* cann_options);  // 220
  OrtStatus* (*CreateCANNProviderOptions)(OrtCANNProviderOptions** out);  // 221
  OrtStatus* (*UpdateCANNProviderOptions)(OrtCANNProviderOptions* cann_options, const char* const* provider_options_keys, const char* const* provider_options_values, size_t num_keys);  // 222
  OrtStatus* (*GetCANNProviderOptionsAsString)(const OrtCANNProviderOptions* cann_options, OrtAllocator* allocator, char** ptr);  // 223
  // The last slot starts at 224 * 8 = 1792 and ends at byte 1800, the size of the whole table.
  void (*ReleaseCANNProviderOptions)(OrtCANNProviderOptions* input);  // 224
} OrtApi;

// The entry record returned by OrtGetApiBase (never versioned).
typedef struct OrtApiBase {
  // This is the first call to make, with NPU_ORT_API_VERSION. A library too old for the requested
  // version returns NULL, so test the result before reading a slot. The table belongs to the
  // library and is not freed.
  const OrtApi* (*GetApi)(uint32_t version);
  // The string belongs to the library and is not freed. It can be read even when GetApi returns
  // NULL, which makes it useful in an error message.
  const char* (*GetVersionString)(void);
} OrtApiBase;

// The library's one entry point, looked up with dlsym.
typedef const OrtApiBase* (*OrtGetApiBaseFn)(void);

#ifdef __cplusplus
}  // extern "C"

// 225 * 8 = 1800 bytes. This catches a slot added or lost, but not two slots swapped or a wrong
// signature. The checks are inside the C++ branch, so a C build does not run them.
static_assert(sizeof(OrtApi) == 225 * 8, "OrtApi of version 13 has 225 slots");
// A different pointer size or packing would move Alloc, Free and Info away from offsets 8, 16 and
// 24, where the library expects them.
static_assert(sizeof(OrtAllocator) == 32, "OrtAllocator is 32 bytes");
// Two function pointers of 8 bytes each; a 32-bit build would fail at this check and the two
// above.
static_assert(sizeof(OrtApiBase) == 16, "OrtApiBase is 16 bytes");
#endif
