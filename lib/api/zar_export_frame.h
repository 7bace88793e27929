// The frame every export of the table runs in: the library's module state,
// the board handle looked up among the process's connections (-9), the
// caller's record tested for read and write access at its exact size (-2,
// nothing written), the item and stream checks of the insert, remove and
// reposition calls, and no exception leaving the export.
//
// A file that builds a group of the table defines ZAR_EXPAND_<group> as
// ZAR_DEFINE_EXPORT with its body prefix, includes zar_export_groups.h and
// expands ZAR_EXPORT_TABLE(ZAR_EXPORT_ROW_BY_GROUP). A body is
//   int32_t <prefix><ExportName>(const ExportCall& call, <the shape's arguments>)
// and finds the connection (for the board shapes) in 'call'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <tuple>
#include <type_traits>

#include "include/zardll.h"
#include "include/zarply.h"
#include "zar_app.h"
#include "zar_connection.h"
#include "zar_export_table.h"

// Which handle an export takes and the frame tests.
enum class ExportHandle {
    kBoard,        // a board handle first: looked up among the process's connections
    kStreamItem,   // a board handle, then the {stream, item, position} block
    kObject,       // an item or stream handle first (the body tests its class)
    kRecordHandle, // an item or stream handle in the record's first word
    kBoardNumber,  // the board's number (the open calls: traced only)
    kNone,
};

struct ExportCall {
    const char* name;
    CZarDll& app;
    CBoardConnection* connection;  // the board shapes' connection, else null
    bool olderLayout;              // a ZarDcOpen handle and a row with an older record layout
    ExportHandle handle;
    uint32_t object;               // kObject: the handle passed
    const void* record;            // the record the frame tested (or null)
};

namespace zarframe {

// The type of parameter I of the function type F.
template <class F, size_t I>
struct ParamOf;
template <class R, class... A, size_t I>
struct ParamOf<R(A...), I> {
    using type = std::tuple_element_t<I, std::tuple<A...>>;
};
template <class F, size_t I>
using Param = typename ParamOf<F, I>::type;

// True when no parameter of F is a pointer to a record type other than
// Record: the declaration takes the row's record or an untyped pointer.
template <class P, class Record>
inline constexpr bool kPointerFits =
    !std::is_pointer_v<P> || std::is_void_v<std::remove_pointer_t<P>> || std::is_void_v<Record> ||
    std::is_same_v<std::remove_cv_t<std::remove_pointer_t<P>>, Record> || std::is_same_v<P, ZAR_BOARD>;
template <class F, class Record>
struct DeclaredAs;
template <class R, class... A, class Record>
struct DeclaredAs<R(A...), Record> {
    static constexpr bool value = (kPointerFits<A, Record> && ...);
};
template <class F, class Record>
inline constexpr bool kDeclaredAs = DeclaredAs<F, Record>::value;

// Readable and writable at 'bytes' (also for getters: the test asks both).
bool Accessible(const void* record, size_t bytes);
// True for a handle in the handle map (of any class).
bool HandleKnown(uint32_t handle);
// The body of an export whose work is not built yet: it tests what the
// frame left (the item or stream handle), writes one line naming the export
// to the debug output and gives ZAR_E_DRIVER.
int32_t NotBuilt(const ExportCall& call);
template <class... Args>
int32_t NotBuiltBody(const ExportCall& call, Args&&...)
{
    return NotBuilt(call);
}

// The frame's steps before the body; ZAR_OK to run it.
int32_t Check(ExportCall& call, ZAR_BOARD board, size_t size, size_t older);

// ZAR_LIBTRACE=1 in the environment: one line per export call on the debug
// output, "zardll: <name> board <handle> record <address> -> <result>" (an
// item or stream handle in place of the board for the calls that take one).
// Read once when the library loads; while off, a call pays one test of this
// flag.
extern bool LibTraceOn;
bool LibTraceFromText(const char* text);
void TraceCall(const char* name, ExportHandle kind, ZAR_BOARD board, uint32_t object, const void* record,
               int32_t result);

template <class Body>
int32_t Run(const char* name, ExportHandle kind, ZAR_BOARD board, uint32_t object, const void* record, size_t size,
            size_t older, Body&& body)
{
    CZarDll* app = ZarApp();
    if (!app) return ZAR_E_DRIVER;
    ExportCall call{name, *app, nullptr, false, kind, object, record};
    struct CallLeft {
        ExportCall& call;
        ~CallLeft()
        {
            if (call.connection) call.connection->LeaveCall();
        }
    } left{call};
    const int32_t checked = Check(call, board, size, older);
    if (checked != ZAR_OK) return checked;
    try {
        return body(call);
    } catch (const std::bad_alloc&) {
        return ZAR_E_NO_MEMORY;
    } catch (...) {
        return ZAR_E_DRIVER;
    }
}

// 'body' run and its result traced (the exports written out by hand: they
// test their own arguments).
template <class Body>
int32_t Traced(const char* name, ExportHandle kind, ZAR_BOARD board, uint32_t object, const void* record, Body&& body)
{
    const int32_t result = body();
    if (__builtin_expect(LibTraceOn, 0)) TraceCall(name, kind, board, object, record, result);
    return result;
}

template <class Body>
int32_t Enter(const char* name, ExportHandle kind, ZAR_BOARD board, uint32_t object, const void* record, size_t size,
              size_t older, Body&& body)
{
    return Traced(name, kind, board, object, record,
                  [&] { return Run(name, kind, board, object, record, size, older, static_cast<Body&&>(body)); });
}

}  // namespace zarframe

// ---- The shapes: the C argument list, what the frame tests, what the body gets ----
// F is the export's type as the public header declares it: a record is
// passed on with the declared pointer type (the row's Record, or void*), so
// the definition cannot drift from the declaration. The argument names are
// the ones ZAR_EXPORT_SHAPES lists.
// clang-format off
#define ZAR_PARAMS_B(F)     ZAR_BOARD board
#define ZAR_ENTER_B         ExportHandle::kBoard, board, 0, nullptr
#define ZAR_ARGS_B
#define ZAR_PARAMS_BR(F)    ZAR_BOARD board, zarframe::Param<F, 1> record
#define ZAR_ENTER_BR        ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BR         , record
#define ZAR_PARAMS_BV(F)    ZAR_BOARD board, uint32_t value
#define ZAR_ENTER_BV        ExportHandle::kBoard, board, 0, nullptr
#define ZAR_ARGS_BV         , value
#define ZAR_PARAMS_BRR(F)   ZAR_BOARD board, zarframe::Param<F, 1> record, zarframe::Param<F, 2> second
#define ZAR_ENTER_BRR       ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BRR        , record, second
#define ZAR_PARAMS_BVR(F)   ZAR_BOARD board, uint32_t value, zarframe::Param<F, 2> record
#define ZAR_ENTER_BVR       ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BVR        , value, record
#define ZAR_PARAMS_BRV(F)   ZAR_BOARD board, zarframe::Param<F, 1> record, uint32_t value
#define ZAR_ENTER_BRV       ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BRV        , record, value
#define ZAR_PARAMS_BRRV(F)  ZAR_BOARD board, zarframe::Param<F, 1> record, void* second, uint32_t value
#define ZAR_ENTER_BRRV      ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BRRV       , record, second, value
#define ZAR_PARAMS_BRVV(F)  ZAR_BOARD board, zarframe::Param<F, 1> record, uint32_t value, uint32_t value2
#define ZAR_ENTER_BRVV      ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BRVV       , record, value, value2
#define ZAR_PARAMS_BRRR(F)  ZAR_BOARD board, zarframe::Param<F, 1> record, void* second, void* third
#define ZAR_ENTER_BRRR      ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BRRR       , record, second, third
#define ZAR_PARAMS_BVRV(F)  ZAR_BOARD board, uint32_t value, zarframe::Param<F, 2> record, uint32_t value2
#define ZAR_ENTER_BVRV      ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BVRV       , value, record, value2
#define ZAR_PARAMS_BVVVR(F) ZAR_BOARD board, uint32_t value, uint32_t value2, uint32_t value3, zarframe::Param<F, 4> record
#define ZAR_ENTER_BVVVR     ExportHandle::kBoard, board, 0, nullptr
#define ZAR_ARGS_BVVVR      , value, value2, value3, record
#define ZAR_PARAMS_BRVR(F)  ZAR_BOARD board, zarframe::Param<F, 1> record, uint32_t value, void* second
#define ZAR_ENTER_BRVR      ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BRVR       , record, value, second
#define ZAR_PARAMS_BRVRV(F) ZAR_BOARD board, zarframe::Param<F, 1> record, uint32_t value, void* second, uint32_t value2
#define ZAR_ENTER_BRVRV     ExportHandle::kBoard, board, 0, record
#define ZAR_ARGS_BRVRV      , record, value, second, value2
#define ZAR_PARAMS_BSI(F)   ZAR_BOARD board, zarframe::Param<F, 1> entry
#define ZAR_ENTER_BSI       ExportHandle::kStreamItem, board, 0, entry
#define ZAR_ARGS_BSI        , entry
#define ZAR_PARAMS_BDV(F)   ZAR_BOARD board, double speed, uint32_t value
#define ZAR_ENTER_BDV       ExportHandle::kBoard, board, 0, nullptr
#define ZAR_ARGS_BDV        , speed, value
#define ZAR_PARAMS_BID(F)   ZAR_BOARD board, int32_t track, double factor
#define ZAR_ENTER_BID       ExportHandle::kBoard, board, 0, nullptr
#define ZAR_ARGS_BID        , track, factor
#define ZAR_PARAMS_DB(F)    uint32_t kind, uint32_t value, double* dB, double* gain
#define ZAR_ENTER_DB        ExportHandle::kNone, nullptr, 0, nullptr
#define ZAR_ARGS_DB         , kind, value, dB, gain
#define ZAR_PARAMS_R(F)     zarframe::Param<F, 0> record
#define ZAR_ENTER_R         ExportHandle::kRecordHandle, nullptr, 0, record
#define ZAR_ARGS_R          , record
#define ZAR_PARAMS_V(F)     uint32_t handle
#define ZAR_ENTER_V         ExportHandle::kObject, nullptr, handle, nullptr
#define ZAR_ARGS_V          , handle
#define ZAR_PARAMS_VV(F)    uint32_t handle, uint32_t value
#define ZAR_ENTER_VV        ExportHandle::kObject, nullptr, handle, nullptr
#define ZAR_ARGS_VV         , handle, value
#define ZAR_PARAMS_VVV(F)   uint32_t handle, uint32_t value, uint32_t value2
#define ZAR_ENTER_VVV       ExportHandle::kObject, nullptr, handle, nullptr
#define ZAR_ARGS_VVV        , handle, value, value2
#define ZAR_PARAMS_VVVV(F)  uint32_t handle, uint32_t value, uint32_t value2, uint32_t value3
#define ZAR_ENTER_VVVV      ExportHandle::kObject, nullptr, handle, nullptr
#define ZAR_ARGS_VVVV       , handle, value, value2, value3
#define ZAR_PARAMS_VR(F)    uint32_t handle, zarframe::Param<F, 1> record
#define ZAR_ENTER_VR        ExportHandle::kObject, nullptr, handle, record
#define ZAR_ARGS_VR         , handle, record
#define ZAR_PARAMS_OPEN(F)  uint32_t number, zarframe::Param<F, 1> opened
#define ZAR_ENTER_OPEN      ExportHandle::kBoardNumber, nullptr, number, opened
#define ZAR_PARAMS_XR(F)    ZAR_BOARD board, zarframe::Param<F, 1> record
#define ZAR_ENTER_XR        ExportHandle::kNone, board, 0, record
#define ZAR_PARAMS_RV(F)    zarframe::Param<F, 0> record, uint32_t value
#define ZAR_ENTER_RV        ExportHandle::kNone, nullptr, 0, record
#define ZAR_PARAMS_YUV(F)   uint32_t width, uint32_t lines, const void* source, void* destination
#define ZAR_ENTER_YUV       ExportHandle::kNone, nullptr, 0, nullptr
#define ZAR_ARGS_YUV        , width, lines, source, destination
// clang-format on

// One export: its C definition running 'body' in the frame, the record
// tested at its row's size (the older layout's for a ZarDcOpen handle).
#define ZAR_DEFINE_EXPORT_WITH(body, name, shape, Record, Older)                                                     \
    ZAR_API int32_t name(ZAR_PARAMS_##shape(decltype(name)))                                                         \
    {                                                                                                                \
        static_assert(zarframe::kDeclaredAs<decltype(name), Record>, #name ": declared with another record type");  \
        return zarframe::Enter(#name, ZAR_ENTER_##shape, kZarRecordBytes<Record>, kZarRecordBytes<Older>,           \
                               [&](const ExportCall& call) { return body(call ZAR_ARGS_##shape); });                 \
    }
// One export whose body is Do<name>.
#define ZAR_DEFINE_EXPORT(name, shape, Record, Older) ZAR_DEFINE_EXPORT_WITH(Do##name, name, shape, Record, Older)
// One export written out by hand (zarbody::<name>, which tests its own
// arguments), traced as the table's others are.
#define ZAR_DEFINE_TRACED(name, shape, Record, Older)                                                              \
    namespace zarbody {                                                                                            \
    int32_t name(ZAR_PARAMS_##shape(decltype(::name)));                                                            \
    }                                                                                                              \
    ZAR_API int32_t name(ZAR_PARAMS_##shape(decltype(name)))                                                       \
    {                                                                                                              \
        return zarframe::Traced(#name, ZAR_ENTER_##shape, [&] { return zarbody::name ZAR_ARGUMENTS_##shape; });    \
    }
// One export that tests its arguments and fails with -1.
#define ZAR_DEFINE_NOT_BUILT(name, shape, Record, Older) \
    ZAR_DEFINE_EXPORT_WITH(zarframe::NotBuiltBody, name, shape, Record, Older)
