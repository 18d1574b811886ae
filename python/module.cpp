// The Python module's native part, fels._fels: the game as an environment stepped from Python,
// many games at once, felsbot's player as a policy, the display-list decoder and felsarena's
// matches. The package around it (python/fels/) adds the spaces and the gymnasium classes.
//
// Every value that comes from Python is checked here, before it reaches code that asserts: a
// bad one raises ValueError or TypeError with what was wrong, never an assertion.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "arena/match_line.h"
#include "arena/runner.h"
#include "cli/output_file.h"
#include "cli/version.h"
#include "python/env_game.h"
#include "python/policy.h"
#include "python/vector_games.h"
#include "screen/screen.h"
#include "server/net/faults.h"
#include "server/net/match_fields.h"

namespace py = pybind11;

namespace felspy {

// Rows of the decoded arrays.
struct ShipRow {
    // The names and types of these fields reach Python as a numpy structured dtype, registered
    // when the module is initialised; renaming one changes what callers index by.
    int16_t x;
    int16_t y;
};
struct SaucerRow {
    int16_t x;
    int16_t y;
    uint8_t scale;
};
struct RockRow {
    int16_t x;
    int16_t y;
    uint8_t type;   // outline 1..4
    uint8_t scale;  // 0 large, 15 medium, 14 small
};
struct ShotRow {
    int16_t x;
    int16_t y;
};
struct TrackRow {
    // The saucer and the rocks share this row. trackRow() fills it, and a saucer's row has 0 for
    // both scale and type.
    int16_t x;
    int16_t y;
    int32_t vx;  // eighths of a screen unit per frame
    int32_t vy;
    int8_t radius;
    int8_t scale;
    uint8_t type;
    int32_t last_aim;
};
struct ShotTrackRow {
    int16_t x;
    int16_t y;
    int32_t vx;
    int32_t vy;
    int8_t state;  // 0 unclassified, 1 foreign, 2 own
    int32_t fire_frame;
};

namespace {

constexpr uint8_t kKeyAlways = KeysPacket::kAlways;
constexpr uint8_t kKeyLeft = KeysPacket::kLeft;
constexpr uint8_t kKeyRight = KeysPacket::kRight;
constexpr uint8_t kKeyFire = KeysPacket::kFire;
// The two further buttons of the keys byte; the game here has neither effect.
constexpr uint8_t kKeyHyperspace = KeysPacket::kButton1;
constexpr uint8_t kKeyThrust = KeysPacket::kButton4;

// The discrete actions: every combination of one turn (or none) with fire (or not), the idle
// bit set as felsbot sets it. The other buttons do nothing in this game.
constexpr uint8_t kActions[] = {
    kKeyAlways,
    kKeyAlways | kKeyLeft,
    kKeyAlways | kKeyRight,
    kKeyAlways | kKeyFire,
    kKeyAlways | kKeyLeft | kKeyFire,
    kKeyAlways | kKeyRight | kKeyFire,
};
// sizeof gives the number of entries because each entry is one byte.
constexpr int kActionCount = static_cast<int>(sizeof kActions);
// Entry i names kActions[i]. The module's initialisation walks both lists up to kActionCount, so
// they must keep the same length and order.
constexpr const char* kActionNames[] = {"none", "left", "right", "fire", "left+fire", "right+fire"};

// Python strings made once: info dicts are built on every step.
PyObject* key(const char* s) {
    // The new reference is deliberately not released, so that the cores can hold the bare pointer
    // without counting it. Every core that is built asks again, and interning hands back the
    // string object that already exists.
    PyObject* k = PyUnicode_InternFromString(s);
    if (k == nullptr) throw py::error_already_set();
    return k;  // kept for the life of the process
}

// Takes over the caller's reference to `value`, which may be null when the call that should have
// made it failed. PyDict_SetItem takes a reference of its own, so this one is dropped whether or
// not the insertion worked.
void put(PyObject* dict, PyObject* k, PyObject* value) {
    if (value == nullptr) throw py::error_already_set();
    const int r = PyDict_SetItem(dict, k, value);
    Py_DECREF(value);
    if (r != 0) throw py::error_already_set();
}

void putInt(PyObject* dict, PyObject* k, long long v) {
    put(dict, k, PyLong_FromLongLong(v));
}

// ---- Calls without pybind11 ----

// step(argument) as Python's own method call runs it: most of what a step costs besides the game
// was pybind11's dispatch of the call. Python checks self's type before the call; the argument
// goes by position or by the name Core::kStepArgument; Core::step returns a new reference.
template <class Core>
PyObject* fastStep(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept {
    // The interpreter's C code calls this function directly and it is noexcept, so an exception
    // must not leave it. Each handler turns one into a pending Python error, and the null returned
    // at the end tells Python to raise it.
    try {
        const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        // nargs counts the positional arguments, and the values of keywords follow them in `args`.
        // For EnvCore, step(3) has nargs 1 and no names, step(action=3) has nargs 0 and one name;
        // in both cases the value is args[0].
        if (nargs + keywords != 1 ||
            (keywords == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0),
                                                               Core::kStepArgument) != 0)) {
            throw py::type_error(std::string("step() takes one argument, ") + Core::kStepArgument);
        }
        auto* inst = reinterpret_cast<py::detail::instance*>(self);
        Core* core = inst->get_value_and_holder().template value_ptr<Core>();
        // A Python object can exist without its C++ value, for example when it was made by __new__
        // alone and __init__ never ran.
        if (core == nullptr) throw py::type_error("the object was never initialised");
        return core->step(args[0]);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::builtin_exception& e) {
        // This handler has to stand before the one for std::exception, a base of this type:
        // otherwise the ValueError and TypeError thrown by the checks would reach Python as
        // RuntimeError.
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

// Makes fastStep<Core> the method step of Core's class; doc must live as long as the module.
template <class Core>
void addStep(py::handle cls, const char* doc) {
    // The descriptor keeps a pointer to this definition, not a copy, so it must outlive the call;
    // as a static of the template, each Core has its own. It is filled at the first call only. The
    // cast goes through void (*)() because the two flags select a signature of four parameters,
    // which differs from PyCFunction's.
    static PyMethodDef def = {
        "step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastStep<Core>)),
        METH_FASTCALL | METH_KEYWORDS, doc};
    PyObject* d = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def);
    if (d == nullptr) throw py::error_already_set();
    const int r = PyObject_SetAttrString(cls.ptr(), def.ml_name, d);
    Py_DECREF(d);
    if (r != 0) throw py::error_already_set();
}

// ---- Checking what comes from Python ----

long long toInteger(py::handle value, const char* what) {
    // Whatever is not exactly an int, such as True or a numpy integer, takes the general path
    // below, and so does an int that does not fit a long long.
    if (PyLong_CheckExact(value.ptr())) {  // the common case, without a conversion
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow == 0) return v;
    }
    // What counts is __index__: numpy integers and True pass, while 1.0 and "3" do not. Floats are
    // tested for separately, so a float subclass that defines __index__ is refused as well.
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must be an integer, got " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
    const py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    // On overflow v is -1, which is also a legitimate value, so the flag decides. 2**63 is the
    // smallest positive integer that ends here, and the message quotes the Python object because v
    // no longer holds the number.
    if (overflow != 0) {
        throw py::value_error(std::string(what) +
                              " is out of range: " + std::string(py::str(py::handle(i))));
    }
    return v;
}

[[noreturn]] void outOfRange(const char* what, long long low, long long high, long long v,
                             const std::string& where = {}) {
    throw py::value_error(std::string(what) + " must be " + std::to_string(low) + ".." +
                          std::to_string(high) + ", got " + std::to_string(v) + where);
}

// Both bounds are inclusive. The comparison is made in long long, before a caller narrows the
// result, so that a cast cannot wrap: frames = 2**32 is refused here, where a cast to uint32_t
// would have made it 0.
long long inRange(py::handle value, const char* what, long long low, long long high) {
    const long long v = toInteger(value, what);
    if (v < low || v > high) outOfRange(what, low, high, v);
    return v;
}

// The keys byte of an action, for Env and VectorEnv alike: the byte itself, or with `discrete`
// an index into kActions. `game`, when not negative, is named in the message of a bad one.
uint8_t keysOf(long long action, bool discrete, long long game = -1) {
    // With `discrete`, action 4 becomes kActions[4], the idle bit with left and fire. Without it
    // the byte passes through unchanged, so combinations that kActions does not list can reach the
    // game too.
    const long long high = discrete ? kActionCount - 1 : 255;
    if (action < 0 || action > high) {
        const char* what = discrete ? (game < 0 ? "action" : "actions") : "keys";
        outOfRange(what, 0, high, action, game < 0 ? "" : " for game " + std::to_string(game));
    }
    return discrete ? kActions[action] : static_cast<uint8_t>(action);
}

uint64_t toSeed(py::handle value) {
    // Seeds use the whole range of uint64_t, which toInteger() cannot carry: 2**63 is a valid seed
    // but does not fit a long long.
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error("seed must be an integer or None");
    }
    const py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!i) throw py::error_already_set();
    // The sign is tested first because the conversion below fails for negative numbers as well as
    // for large ones, and the two get different messages.
    if (PyObject_RichCompareBool(i.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
        throw py::value_error("seed must not be negative, got " +
                              std::string(py::str(py::handle(i))));
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
    // A failed conversion returns all ones, which is also what the valid seed 2**64 - 1 gives, so
    // the pending error decides. It is cleared because the ValueError thrown next takes its place.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error("seed must be below 2**64, got " +
                              std::string(py::str(py::handle(i))));
    }
    return v;
}

arena::Conditions conditionsOf(py::handle frames, bool continueGames, double drop,
                               py::handle latency, py::handle keysDelay) {
    // EnvCore, VectorCore and arenaLines all build their conditions here, so the three accept the
    // same ranges and give the same messages.
    arena::Conditions c;
    c.frames =
        static_cast<uint32_t>(inRange(frames, "frames", 1, std::numeric_limits<uint32_t>::max()));
    c.continueAfterGameOver = continueGames;
    // Written as the negation of the valid range so that NaN is refused too: both comparisons are
    // false for it, whereas a test for drop < 0 or drop > 1 would let it through.
    if (!(drop >= 0 && drop <= 1)) {
        throw py::value_error("drop is a probability 0..1, got " + std::to_string(drop));
    }
    c.dropPpm = fels::probabilityToPpm(drop);
    c.latencyFrames =
        static_cast<uint32_t>(inRange(latency, "latency", 0, fels::kMaxLatencyFrames));
    c.keysDelayFrames =
        static_cast<uint32_t>(inRange(keysDelay, "keys_delay", 0, fels::kMaxKeysDelayOptionFrames));
    return c;
}

// A frame as the player receives it: 1026 bytes (the display list, the frame number, the echo)
// in anything with the buffer interface of one-byte items.
FramePacket framePacketOf(py::handle value) {
    // Asking for strides lets an exporter whose bytes do not lie side by side, such as a slice
    // with a step, hand over its buffer instead of refusing.
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        throw py::type_error("a frame must be bytes or a uint8 array of " +
                             std::to_string(sizeof(FramePacket)) + " bytes");
    }
    // Released on every way out.
    const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
    // `len` counts bytes, so both the item size and the number of items are needed: 513 items of
    // two bytes are 1026 bytes as well, yet not a frame. The shape is not compared, so a 2 by 513
    // array of bytes passes and is read row by row. An item size of 0 must not reach the division.
    const Py_ssize_t items = view.itemsize == 0 ? 0 : view.len / view.itemsize;
    if (view.itemsize != 1 || items != static_cast<Py_ssize_t>(sizeof(FramePacket))) {
        throw py::value_error("a frame is " + std::to_string(sizeof(FramePacket)) +
                              " bytes of one byte each, got " + std::to_string(items) +
                              " items of " + std::to_string(view.itemsize) + " bytes");
    }
    FramePacket f;
    if (PyBuffer_IsContiguous(&view, 'C') != 0) {
        std::memcpy(&f, view.buf, sizeof f);
    } else {
        // Another layout (a strided view): through a contiguous copy.
        if (PyBuffer_ToContiguous(&f, &view, sizeof f, 'C') != 0) throw py::error_already_set();
    }
    return f;
}

// A new array of `T` in numpy's own layout, made by numpy's C interface at once: an array per
// step is most of what a step costs besides the game.
template <class T>
PyObject* descrOf() {
    // There is one descriptor object per element type, and ArrayTurns::reusable() relies on that
    // when it compares types by pointer.
    static PyObject* const descr = py::dtype::of<T>().release().ptr();  // kept for good
    return descr;
}

template <class T>
py::array_t<T> newArray(const Py_intptr_t* dims, int nd) {
    const auto& api = py::detail::npy_api::get();
    PyObject* descr = descrOf<T>();
    Py_INCREF(descr);  // the call takes one reference
    // With null for strides and data, numpy allocates the memory itself and the array owns it,
    // which reusable() later asks for. The contents are not initialised, so the caller has to
    // write every element before Python sees the array.
    PyObject* a = api.PyArray_NewFromDescr_(
        api.PyArray_Type_, descr, nd, const_cast<Py_intptr_t*>(dims), nullptr, nullptr, 0, nullptr);
    if (a == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array_t<T>>(a);
}

template <class T>
py::array_t<T> newArray(std::initializer_list<Py_intptr_t> shape) {
    return newArray<T>(shape.begin(), static_cast<int>(shape.size()));
}

template <class T>
T* dataOf(py::array_t<T>& a) {
    // Goes around the writeable check that mutable_data() makes on every call. The callers in this
    // code pass arrays that ArrayTurns::next() has just returned, which are new or have had that
    // flag tested.
    return reinterpret_cast<T*>(py::detail::array_proxy(a.ptr())->data);
}

// numpy's array object as far as the test of reuse reads it: the fields pybind11 knows and the
// one after them, numpy's list of weak references.
struct ArrayFields {
    // reusable() casts numpy's objects to this struct, so the fields must agree with numpy's own
    // in order and type. A wrong or missing one would shift those after it and make the test read
    // other memory.
    PyObject_HEAD char* data;
    int nd;
    Py_intptr_t* dimensions;
    Py_intptr_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
    PyObject* weakreflist;
};

// An array of one shape that every call hands to Python afresh, made anew only when Python still
// holds the old one. Two take turns: the usual loop still holds the array of the call before
// (until the call returns), and has dropped the one of the call before that. An array that
// nothing else refers to, not even weakly, cannot be read, so its reuse is not to be told from
// a new array; one whose shape, type or flags Python changed is made anew.
template <class T>
class ArrayTurns {
  public:
    // The shape stays fixed for the life of the object and may have at most two dimensions, the
    // size of dims_.
    explicit ArrayTurns(std::initializer_list<Py_intptr_t> shape) {
        for (Py_intptr_t d : shape) dims_[nd_++] = d;
    }

    // The array of this call, not yet written; the caller takes a reference.
    py::array_t<T> next() {
        // The first call uses slot 1, the second slot 0, the third slot 1 again. If Python still
        // holds the array in that slot, the slot gets a new one and the old array lives on with
        // its contents, so a caller that collects its observations does not see them overwritten.
        turn_ ^= 1;
        py::object& a = arrays_[turn_];
        if (!a || !reusable(a.ptr())) a = newArray<T>(dims_, nd_);
        return py::reinterpret_borrow<py::array_t<T>>(a);
    }

  private:
    bool reusable(PyObject* a) const {
        // The one reference is the slot's own. A Python name for the array, a tuple that contains
        // it or a view based on it makes the count higher.
        if (Py_REFCNT(a) != 1) return false;
        const auto* f = reinterpret_cast<const ArrayFields*>(a);
        constexpr int kFlags = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                               py::detail::npy_api::NPY_ARRAY_OWNDATA_ |
                               py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        // The flags are compared under the mask because numpy sets others too: a one-dimensional
        // contiguous array also carries the Fortran-order flag. Strides need no test, since
        // contiguity and the shape already fix how the elements lie.
        if (f->weakreflist != nullptr || f->base != nullptr || f->nd != nd_ ||
            (f->flags & kFlags) != kFlags || f->descr != descrOf<T>()) {
            return false;
        }
        for (int i = 0; i < nd_; ++i) {
            if (f->dimensions[i] != dims_[i]) return false;
        }
        return true;
    }

    Py_intptr_t dims_[2] = {};
    int nd_ = 0;
    int turn_ = 0;
    py::object arrays_[2];
};

// ---- The decoder's view of a frame ----

py::dict decoded(const GameStatus& s) {
    py::dict d;
    // Ship and saucer are arrays of no row or one, so an absent object is an empty array and
    // Python can treat all four entries alike.
    py::array_t<ShipRow> ship(s.shipPresent ? 1 : 0);
    if (s.shipPresent) {
        ship.mutable_at(0) = ShipRow{static_cast<int16_t>(s.shipX), static_cast<int16_t>(s.shipY)};
    }
    py::array_t<SaucerRow> saucer(s.saucerPresent ? 1 : 0);
    if (s.saucerPresent) {
        saucer.mutable_at(0) =
            SaucerRow{static_cast<int16_t>(s.saucerX), static_cast<int16_t>(s.saucerY),
                      static_cast<uint8_t>(s.saucerScale)};
    }
    py::array_t<RockRow> rocks(s.rockCount);
    for (int i = 0; i < s.rockCount; ++i) {
        const RockInfo& r = s.rocks[i];
        rocks.mutable_at(i) = RockRow{static_cast<int16_t>(r.x), static_cast<int16_t>(r.y),
                                      static_cast<uint8_t>(r.type), static_cast<uint8_t>(r.scale)};
    }
    py::array_t<ShotRow> shots(s.shotCount);
    for (int i = 0; i < s.shotCount; ++i) {
        shots.mutable_at(i) =
            ShotRow{static_cast<int16_t>(s.shots[i].x), static_cast<int16_t>(s.shots[i].y)};
    }
    d["ship"] = ship;
    d["saucer"] = saucer;
    d["rocks"] = rocks;
    d["shots"] = shots;
    return d;
}

py::dict decodeFrame(py::handle frame) {
    // Works on the frame alone, without any game. The display list is all that is decoded; the
    // frame number and the echo behind it play no part.
    const FramePacket f = framePacketOf(frame);
    GameStatus s;
    decodeScreen(f.vectorRam, s);
    return decoded(s);
}

// ---- One game ----

// A recording on its way to a file, written as felsserver writes one: the file takes its name
// only once the recording is complete.
class RecordingFile {
  public:
    explicit RecordingFile(const std::string& path) {
        std::string error;
        if (!file_.open(path, error)) throw py::value_error(error);
        const int fd = file_.duplicate();
        std::FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (f == nullptr) {
            // The message is fetched before close(), which may change errno.
            const std::string why = std::strerror(errno);
            // Closed by hand only because fdopen failed; when it succeeds, the descriptor belongs
            // to the stream.
            if (fd >= 0) close(fd);
            throw py::value_error("cannot write " + path + ": " + why);
        }
        writer_.attach(f, path);
    }
    fels::RecordingWriter& writer() { return writer_; }
    // Writes the end record and puts the file in place; the message when anything failed.
    std::optional<std::string> finish(uint32_t framesPlayed, fels::EndReason reason) {
        // The end record has to come before the writer is finished, and the writer before the file
        // is committed. The || skips commit() when the writer failed, so a recording with a write
        // error is not put in place.
        writer_.end(framesPlayed, reason);
        std::string error;
        if (!writer_.finish(error) || !file_.commit(error)) return error;
        return std::nullopt;
    }

  private:
    cli::OutputFile file_;
    fels::RecordingWriter writer_;
};

// One game as Python sees it. The order of calls is reset(), step() until the match has ended,
// then reset() again; after close() both raise ValueError. A recording runs from the reset() that
// names its file until the match ends, or until the next reset(), close() or the destructor if one
// of these comes earlier.
class EnvCore {
  public:
    // The numbers arrive as plain handles so that inRange() checks them and names the argument and
    // its limits. Declared as integers, they would be turned down by pybind11 with its general
    // message about incompatible arguments.
    EnvCore(py::handle frames, bool continueGames, double drop, py::handle latency,
            py::handle keysDelay, bool discrete, bool decode)
        : game_(conditionsOf(frames, continueGames, drop, latency, keysDelay)),
          discrete_(discrete),
          decode_(decode) {
        for (int i = 0; i < kInfoFields; ++i) infoKeys_[i] = key(kInfoNames[i]);
        endedKey_ = key("ended");
    }
    ~EnvCore() {
        // Calls finish() directly and drops its message: endRecording() throws on failure, and an
        // exception that leaves a destructor ends the process.
        if (recording_) recording_->finish(framesSoFar(), fels::EndReason::Interrupted);
    }

    py::tuple reset(py::handle seed, std::optional<std::string> record) {
        if (closed_) throw py::value_error("the environment is closed");
        // The seed is checked before anything changes, so a bad one leaves the present match and
        // its recording as they were.
        const uint64_t s = seed.is_none() ? nextSeed_ : toSeed(seed);
        // The old recording is completed while game_ still holds its match, because endRecording()
        // takes the number of frames from it. The new file is opened only afterwards.
        endRecording(fels::EndReason::Interrupted);
        if (record) recording_.emplace(*record);
        game_.reset(s, recording_ ? &recording_->writer() : nullptr);
        // A reset without a seed goes on from here: reset(5) followed by two resets with None
        // plays seeds 5, 6 and 7. After 2**64 - 1 comes 0.
        nextSeed_ = s + 1;
        lost_ = 0;
        // The match can be over already, when it ended before any frame reached the player. step()
        // would refuse to run then, so the recording is completed here.
        if (!game_.running()) endRecording(game_.result().end);
        return py::make_tuple(frameArray(), info());
    }

    // Python calls it without pybind11 (fastStep): a new reference.
    static constexpr const char* kStepArgument = "action";
    PyObject* step(PyObject* action) {
        if (closed_) throw py::value_error("the environment is closed");
        if (!game_.started()) throw py::value_error("step() before reset(): call reset() first");
        if (!game_.running()) {
            throw py::value_error("step() after the match ended (" + endedText() +
                                  "): call reset() to start another");
        }
        // Checked before the game moves: a bad action raises and leaves the match at the same
        // frame, and the caller can answer that frame again.
        const uint8_t keys = keysOf(toInteger(action, discrete_ ? "action" : "keys"), discrete_);
        const StepOutcome o = game_.step(keys);
        // Kept for info(), which reports it as `lost`. It covers this step alone, while
        // `frames_dropped` counts over the whole match.
        lost_ = o.lost;
        if (!game_.running()) endRecording(game_.result().end);
        PyObject* t = PyTuple_New(5);
        if (t == nullptr) throw py::error_already_set();
        // `result` owns the tuple from here on, so an exception from frameArray() or info() frees
        // it with the slots filled so far. PyTuple_SET_ITEM takes over a reference, hence the
        // release() on each value.
        py::tuple result = py::reinterpret_steal<py::tuple>(t);
        PyTuple_SET_ITEM(t, 0, frameArray().release().ptr());
        PyTuple_SET_ITEM(t, 1, PyLong_FromLongLong(o.reward));
        PyTuple_SET_ITEM(t, 2, py::bool_(o.terminated).release().ptr());
        PyTuple_SET_ITEM(t, 3, py::bool_(o.truncated).release().ptr());
        PyTuple_SET_ITEM(t, 4, info().release().ptr());
        return result.release().ptr();
    }

    void close() {
        // A second close() does nothing more, since no recording is left to end.
        endRecording(fels::EndReason::Interrupted);
        closed_ = true;
    }

    // The figures of the match so far, as felsarena's line names them.
    py::dict info() {
        const fels::GameStats& s = game_.stats();
        const fels::MatchResult& r = game_.result();
        const long long values[kInfoFields] = {s.score,
                                               game_.ships(),
                                               game_.frameIndex(),
                                               static_cast<long long>(game_.seed()),
                                               lost_,
                                               static_cast<long long>(r.framesDropped),
                                               static_cast<long long>(r.lateAnswers),
                                               s.wavesCleared,
                                               s.shipsLost,
                                               s.shotsFired,
                                               s.hits(),
                                               s.saucersDestroyed,
                                               s.rocksRammed};
        // Most figures stay from one step to the next: the dict of the step before is copied
        // and only what changed is set again.
        PyObject* last = info_.ptr();
        for (int i = 0; i < kInfoFields; ++i) {
            // infoSet_ is false on the first call only, and that call sets every key. Without it a
            // figure that starts at 0 would equal its zeroed entry in infoValues_, count as
            // unchanged and be missing from the dict.
            if (!infoSet_ || values[i] != infoValues_[i]) {
                putInt(last, infoKeys_[i], values[i]);
                infoValues_[i] = values[i];
            }
        }
        infoSet_ = true;
        // Python gets a copy because it may change or keep what it is given. A change made to
        // info_ itself would stay there for as long as the figure did not move, as infoValues_
        // would still say that it is up to date.
        PyObject* d = PyDict_Copy(last);
        if (d == nullptr) throw py::error_already_set();
        py::dict result = py::reinterpret_steal<py::dict>(d);
        // What belongs to this call alone goes into the copy. Put into info_, `ended` would still
        // be there after the next reset().
        if (!game_.running()) result[endedKey_] = endedText();
        if (decode_) {
            GameStatus status;
            // These are the same bytes that frameArray() copies, so the decoded objects and the
            // observation show the same frame.
            decodeScreen(game_.frame().data(), status);
            for (auto item : decoded(status)) result[item.first] = item.second;
        }
        return result;
    }

    // The hits by kind, as felsarena's line has them.
    py::dict hits() const {
        // stats() reads through the rules, which do not exist before the first reset().
        requireStarted();
        const fels::GameStats& s = game_.stats();
        const int counts[] = {s.hitsLargeRock, s.hitsMediumRock, s.hitsSmallRock, s.hitsLargeSaucer,
                              s.hitsSmallSaucer};
        // Counts and names are paired by index. The assertion catches a kind that was added on one
        // side only, but not a different order.
        static_assert(std::size(counts) == fels::match_field::kHitKinds.size());
        py::dict h;
        for (size_t i = 0; i < std::size(counts); ++i)
            h[fels::match_field::kHitKinds[i]] = counts[i];
        return h;
    }

    bool running() const { return game_.running(); }
    bool discrete() const { return discrete_; }
    uint32_t frameLimit() const { return game_.conditions().frames; }

  private:
    py::array_t<uint8_t> frameArray() {
        py::array_t<uint8_t> a = frames_.next();
        // Overwrites the whole array, so nothing of an earlier frame remains when the array is a
        // reused one.
        std::memcpy(dataOf(a), game_.frame().data(), fels::kFrameDatagramBytes);
        return a;
    }
    void requireStarted() const {
        if (!game_.started()) throw py::value_error("no match yet: call reset() first");
    }
    std::string endedText() const {
        // Has a meaning only once the match has ended, and both callers test that first. Reasons
        // other than the two named here, an interruption among them, read as "stopped".
        switch (game_.result().end) {
            case fels::EndReason::FrameLimit:
                return "frame limit";
            case fels::EndReason::GameOver:
                return "game over";
            default:
                return "stopped";
        }
    }
    // framesPlayed() reads through the match, so it is asked only when there is one; 0 stands for
    // no match yet.
    uint32_t framesSoFar() const { return game_.started() ? game_.framesPlayed() : 0; }
    // Completes the recording of the match, if one is being written.
    void endRecording(fels::EndReason reason) {
        if (!recording_) return;
        const std::optional<std::string> error = recording_->finish(framesSoFar(), reason);
        // Dropped before the throw, so that a failed recording is reported once and a later
        // reset(), close() or the destructor does not try to end it again.
        recording_.reset();
        if (error) throw py::value_error("the recording failed: " + *error);
    }

    // The figures of info, in the order info() computes them.
    static constexpr int kInfoFields = 13;
    static constexpr const char* kInfoNames[kInfoFields] = {
        "score",        "ships",         "frame",      "seed",        "lost", "frames_dropped",
        "late_answers", "waves_cleared", "ships_lost", "shots_fired", "hits", "saucers_destroyed",
        "rocks_rammed"};
    PyObject* infoKeys_[kInfoFields] = {};
    PyObject* endedKey_ = nullptr;
    ArrayTurns<uint8_t> frames_{fels::kFrameDatagramBytes};
    py::dict info_;  // the figures of the step before
    long long infoValues_[kInfoFields] = {};
    bool infoSet_ = false;
    EnvGame game_;
    bool discrete_;
    bool decode_;
    bool closed_ = false;
    uint64_t nextSeed_ = fels::kDefaultSeed;
    uint32_t lost_ = 0;
    std::optional<RecordingFile> recording_;
};

// ---- Many games ----

class VectorCore {
  public:
    VectorCore(py::handle n, py::handle threads, py::handle frames, bool continueGames, double drop,
               py::handle latency, py::handle keysDelay, bool discrete)
        : n_(static_cast<size_t>(inRange(n, "n", 1, kMaxGames))), discrete_(discrete), out_(n_) {
        const int cores = arena::availableCores();
        // By default there is one thread per available core, but not more than there are games: 4
        // games on 16 cores get 4 threads. A number given by the caller is held to kMaxThreads
        // alone.
        const int t = threads.is_none()
                          ? std::min(cores, static_cast<int>(n_))
                          : static_cast<int>(inRange(threads, "threads", 1, kMaxThreads));
        games_ = std::make_unique<VectorGames>(
            n_, conditionsOf(frames, continueGames, drop, latency, keysDelay), t);
        keys_.resize(n_);
        for (int i = 0; i < kInfoFields; ++i) infoKeys_[i] = key(kInfoNames[i]);
    }

    py::tuple reset(py::handle seed) {
        // Held for the whole call, since nextSeed_ and the arrays in out_ are shared between calls
        // just as the games are. The destructor takes the mark away also when toSeed() throws.
        const Busy busy(busy_);
        const uint64_t s = seed.is_none() ? nextSeed_ : toSeed(seed);
        const VectorStepOut out = out_.next();
        {
            // No Python object may be touched until this block ends. The games write through the
            // plain pointers in `out`, into arrays that out_ keeps alive and that were taken while
            // the GIL was still held.
            py::gil_scoped_release free;
            games_->reset(s, out);
        }
        // A reset without a seed starts n_ further on: with 4 games, reset(10) is followed by one
        // from 14.
        nextSeed_ = s + n_;
        started_ = true;
        return py::make_tuple(out_.frames, info());
    }

    // Python calls it without pybind11 (fastStep): a new reference.
    static constexpr const char* kStepArgument = "actions";
    PyObject* step(PyObject* actions) {
        const Busy busy(busy_);
        if (!started_) throw py::value_error("step() before reset(): call reset() first");
        // All actions are checked before any game moves, so one bad entry raises and no game has
        // taken a step. keys_ may be partly rewritten by then, which has no effect, because the
        // next call fills it again.
        readActions(actions);
        const VectorStepOut out = out_.next();
        {
            py::gil_scoped_release free;
            games_->step(keys_.data(), out);
        }
        py::dict info = this->info();
        // The final entries are added only in such a step, so a dict without them says that no
        // match ended.
        if (games_->anyEnded()) putFinal(info);
        PyObject* t = PyTuple_New(5);
        if (t == nullptr) throw py::error_already_set();
        // out_ keeps its own reference to each array while the tuple takes one over, so each needs
        // an extra one through inc_ref().
        PyTuple_SET_ITEM(t, 0, out_.frames.inc_ref().ptr());
        PyTuple_SET_ITEM(t, 1, out_.rewards.inc_ref().ptr());
        PyTuple_SET_ITEM(t, 2, out_.terminated.inc_ref().ptr());
        PyTuple_SET_ITEM(t, 3, out_.truncated.inc_ref().ptr());
        PyTuple_SET_ITEM(t, 4, info.release().ptr());
        return t;
    }

    size_t size() const { return n_; }
    int threads() const { return games_->threads(); }
    bool discrete() const { return discrete_; }

  private:
    // This limit, 1048576, also fits an int, so the constructor's cast of n_ loses nothing.
    static constexpr long long kMaxGames = 1 << 20;

    // Marks a step or reset under way. The games run without the GIL, so another Python thread
    // may call in meanwhile; it gets an exception rather than a share of the games and arrays.
    // The flag is read and written only with the GIL held.
    class Busy {
      public:
        // A refused call throws before it has set the mark, and an object whose constructor threw
        // gets no destructor call. The mark of the call under way therefore stays in place.
        explicit Busy(bool& busy) : busy_(busy) {
            if (busy_) {
                throw std::runtime_error(
                    "this VectorEnv is stepping or resetting in another thread: call it from one "
                    "thread at a time");
            }
            busy_ = true;
        }
        // Runs with the GIL held: step() and reset() release it in an inner block, which has
        // ended, by return or by exception, before this object goes.
        ~Busy() { busy_ = false; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

      private:
        bool& busy_;
    };
    static constexpr long long kMaxThreads = 1024;
    static constexpr py::ssize_t kFrameBytes = fels::kFrameDatagramBytes;

    // The arrays a call hands to Python, taking turns with those of the call before.
    struct Out {
        // The plain arrays further down still refer to what the call before handed out. That does
        // not prevent reuse, because each ArrayTurns looks at its other slot, the array of two
        // calls ago, which these members have let go of by then.
        explicit Out(size_t n)
            : frameTurns({static_cast<Py_intptr_t>(n), kFrameBytes}),
              rewardTurns({static_cast<Py_intptr_t>(n)}),
              terminatedTurns({static_cast<Py_intptr_t>(n)}),
              truncatedTurns({static_cast<Py_intptr_t>(n)}),
              scoreTurns({static_cast<Py_intptr_t>(n)}),
              shipTurns({static_cast<Py_intptr_t>(n)}),
              frameIndexTurns({static_cast<Py_intptr_t>(n)}),
              seedTurns({static_cast<Py_intptr_t>(n)}) {}
        // Takes this call's arrays; where the games write into them.
        VectorStepOut next() {
            frames = frameTurns.next();
            rewards = rewardTurns.next();
            terminated = terminatedTurns.next();
            truncated = truncatedTurns.next();
            scores = scoreTurns.next();
            ships = shipTurns.next();
            frameIndex = frameIndexTurns.next();
            seeds = seedTurns.next();
            VectorStepOut o;
            o.frames = dataOf(frames);
            o.rewards = dataOf(rewards);
            o.terminated = dataOf(terminated);
            o.truncated = dataOf(truncated);
            o.scores = dataOf(scores);
            o.ships = dataOf(ships);
            o.frameIndex = dataOf(frameIndex);
            o.seeds = dataOf(seeds);
            return o;
        }
        ArrayTurns<uint8_t> frameTurns;
        ArrayTurns<int64_t> rewardTurns;
        ArrayTurns<bool> terminatedTurns;
        ArrayTurns<bool> truncatedTurns;
        ArrayTurns<int64_t> scoreTurns;
        ArrayTurns<int32_t> shipTurns;
        ArrayTurns<uint32_t> frameIndexTurns;
        ArrayTurns<uint64_t> seedTurns;
        // This call's arrays.
        py::array_t<uint8_t> frames;
        py::array_t<int64_t> rewards;
        py::array_t<bool> terminated;
        py::array_t<bool> truncated;
        py::array_t<int64_t> scores;
        py::array_t<int32_t> ships;
        py::array_t<uint32_t> frameIndex;
        py::array_t<uint64_t> seeds;
    };

    py::dict info() {
        PyObject* d = PyDict_New();
        if (d == nullptr) throw py::error_already_set();
        py::dict info = py::reinterpret_steal<py::dict>(d);
        // The order must be that of kInfoNames, as keys and values are paired by index. The
        // handles own nothing: out_ holds the arrays, and the dict takes a reference of its own to
        // each.
        const py::handle values[kInfoFields] = {out_.scores, out_.ships, out_.frameIndex,
                                                out_.seeds};
        for (int i = 0; i < kInfoFields; ++i) {
            if (PyDict_SetItem(d, infoKeys_[i], values[i].ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return info;
    }

    // What the games whose match ended in this step ended with.
    void putFinal(py::dict& info) const {
        // Made anew every time instead of taking turns, since this runs only in steps in which a
        // match ended. With three games of which game 1 ended, the mask is False, True, False, and
        // only row 1 of the frames and entry 1 of the scores come from a match.
        py::array_t<uint8_t> finalFrames({static_cast<py::ssize_t>(n_), kFrameBytes});
        py::array_t<bool> mask(static_cast<py::ssize_t>(n_));
        py::array_t<int64_t> finalScores(static_cast<py::ssize_t>(n_));
        // The memory of a new array is not initialised, so without this the rows of games that
        // play on would hold stray bytes.
        std::memset(finalFrames.mutable_data(), 0, n_ * fels::kFrameDatagramBytes);
        for (size_t i = 0; i < n_; ++i) {
            const bool e = games_->ended(i);
            mask.mutable_at(i) = e;
            finalScores.mutable_at(i) = e ? games_->finalScore(i) : 0;
            if (e) {
                std::memcpy(finalFrames.mutable_data(i, 0), games_->finalFrame(i).data(),
                            fels::kFrameDatagramBytes);
            }
        }
        info["final_obs"] = finalFrames;
        // The underscore follows gymnasium's vector environments, where such a key holds the mask
        // for the entry of the same name. It tells a final score of 0 from a game that has not
        // ended.
        info["_final_obs"] = mask;
        info["final_score"] = finalScores;
    }

    // The keys of every game, from an array-like of n integers.
    void readActions(PyObject* actions) {
        // The short way is for keys bytes only: with `discrete`, each value is an index that has
        // to be checked and then looked up in kActions.
        if (!discrete_ && isKeysArray(actions)) {
            // Keys bytes already, the layout of keys_: every value is valid.
            std::memcpy(keys_.data(), py::detail::array_proxy(actions)->data, n_);
            return;
        }
        // Takes whatever numpy can turn into an array, a plain list included. On failure ensure()
        // gives an empty handle, not an exception.
        const py::array a = py::array::ensure(actions);
        if (!a) {
            PyErr_Clear();
            throw py::type_error("actions must be an array of " + std::to_string(n_) + " integers");
        }
        const char kind = a.dtype().kind();
        // Tested on the array as it came, because the conversion below is a forced one: it would
        // cut 1.7 down to 1 without a word. Arrays of bool are of kind 'b' and are refused too.
        if (kind != 'i' && kind != 'u') {
            throw py::type_error("actions must be integers, got an array of dtype " +
                                 std::string(py::str(a.dtype())));
        }
        if (a.ndim() != 1 || static_cast<size_t>(a.shape(0)) != n_) {
            throw py::value_error("actions must have shape (" + std::to_string(n_) + ",), got " +
                                  std::string(py::str(py::object(a.attr("shape")))));
        }
        // Brings every integer type and stride into one layout. A uint64 value above the range of
        // int64_t turns negative in this cast, so keysOf() still refuses it.
        const auto k = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
        if (!k) throw py::error_already_set();
        const int64_t* v = k.data();
        for (size_t i = 0; i < n_; ++i)
            keys_[i] = keysOf(v[i], discrete_, static_cast<long long>(i));
    }

    // A contiguous numpy array of n uint8.
    bool isKeysArray(PyObject* actions) const {
        // Each condition is one that the plain copy in readActions() depends on. A slice such as
        // a[::2] has the right type and length, but its bytes are not adjacent, so it takes the
        // general path, which accepts it as well.
        if (!py::detail::npy_api::get().PyArray_Check_(actions)) return false;
        const auto* f = py::detail::array_proxy(actions);
        return f->nd == 1 && static_cast<size_t>(f->dimensions[0]) == n_ &&
               (f->flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0 &&
               py::detail::array_descriptor_proxy(f->descr)->type_num ==
                   py::detail::npy_api::NPY_UBYTE_;
    }

    static constexpr int kInfoFields = 4;
    static constexpr const char* kInfoNames[kInfoFields] = {"score", "ships", "frame", "seed"};
    // Must stay ahead of out_, whose constructor is given n_: members are initialised in the order
    // of their declaration, whatever the initialiser list says.
    size_t n_;
    std::unique_ptr<VectorGames> games_;
    std::vector<uint8_t> keys_;
    bool discrete_;
    bool started_ = false;
    bool busy_ = false;
    uint64_t nextSeed_ = fels::kDefaultSeed;
    Out out_;
    PyObject* infoKeys_[kInfoFields] = {};
};

// ---- The player ----

py::dict planDict(const Plan& p) {
    // The four numbers are copied even when the plan is not valid, so a reader has to look at
    // `valid` first.
    py::dict d;
    d["valid"] = p.valid;
    d["turn"] = p.turn;
    d["wait_frames"] = p.waitFrames;
    d["flight_frames"] = p.flightFrames;
    d["fire_frames"] = p.fireFrames;
    return d;
}

// Reads what rocks and the saucer have in common as Target. Scale and type are passed in because
// they differ: a rock's caller hands over the rock's own, the saucer's caller zeros.
TrackRow trackRow(const Target& t, int8_t scale, uint8_t type) {
    const Position& p = t.path.Pos(0);
    return TrackRow{static_cast<int16_t>(p.x),
                    static_cast<int16_t>(p.y),
                    t.path.vx,
                    t.path.vy,
                    t.radius,
                    scale,
                    type,
                    t.lastAimFrame};
}

py::dict tracksDict(const AIControl& ai) {
    const TrackState& s = ai.tracks;
    py::dict d;
    d["frame"] = s.frame;
    // Presence alone does not give a row: the position is read from Pos(0), so histlen must be
    // above 0 too. The saucer is held to the same condition below.
    py::array_t<ShipRow> ship(s.shipPresent && s.ship.histlen > 0 ? 1 : 0);
    if (ship.size() == 1) {
        ship.mutable_at(0) =
            ShipRow{static_cast<int16_t>(s.ship.Pos(0).x), static_cast<int16_t>(s.ship.Pos(0).y)};
    }
    d["ship"] = ship;
    const bool saucer = s.saucerPresent && s.saucer.path.histlen > 0;
    py::array_t<TrackRow> saucerRows(saucer ? 1 : 0);
    if (saucer) saucerRows.mutable_at(0) = trackRow(s.saucer, 0, 0);
    d["saucer"] = saucerRows;
    py::array_t<TrackRow> rocks(s.rockCount);
    for (int i = 0; i < s.rockCount; ++i) {
        const RockTarget& r = s.rocks[i];
        rocks.mutable_at(i) = trackRow(r, r.scale, static_cast<uint8_t>(r.type));
    }
    d["rocks"] = rocks;
    py::array_t<ShotTrackRow> shots(s.shotCount);
    for (int i = 0; i < s.shotCount; ++i) {
        const AIShot& h = s.shots[i];
        shots.mutable_at(i) = ShotTrackRow{static_cast<int16_t>(h.Pos(0).x),
                                           static_cast<int16_t>(h.Pos(0).y),
                                           h.vx,
                                           h.vy,
                                           static_cast<int8_t>(h.state),
                                           h.fireFrame};
    }
    d["shots"] = shots;
    return d;
}

py::object targetId(int id) {
    // Both special ids become values that cannot be mistaken for a rock's number, so Python code
    // needs neither constant.
    if (id == fels::mind::kNoTarget) return py::none();
    if (id == fels::mind::kSaucerId) return py::str("saucer");
    return py::int_(id);
}

py::dict mindDict(const fels::mind::MindFrame& m) {
    // Everything is copied, so the dict stays as it is when a later act() moves the player on. The
    // tracks and shots of the MindFrame are left out; the `tracks` property has those the player
    // works with.
    py::dict d;
    d["keys"] = m.keys;
    d["ping"] = m.ping;
    d["lost"] = m.lost;
    d["latency"] = m.latency;
    d["keys_delay"] = m.keysDelay;
    d["frame"] = m.frame;
    d["stamp"] = m.stamp;
    d["heading"] = m.heading;
    d["plan"] = planDict(m.plan);
    d["plan_target"] = targetId(m.planTarget);
    d["chosen"] = targetId(m.chosen);
    d["chosen_plan"] = planDict(m.chosenPlan);
    d["urgent"] = targetId(m.urgent);
    d["urgent_frames"] = m.urgentFrames;
    // A vector, which pybind11/stl.h turns into a Python list, empty when there are no ids.
    d["fired_at"] = m.firedAt;
    d["calibrated"] = m.calibrated;
    d["calibration_shot"] = m.calibShot;
    d["calibration_row"] = m.calibRow;
    d["calibration_d"] = m.calibD;
    return d;
}

class PlayerCore {
  public:
    explicit PlayerCore(bool watch) : policy_(watch) {}

    int act(py::handle frame) {
        // The policy carries its state from one call to the next, so frames must be passed in the
        // order they were received, each of them once. A frame of the wrong size raises here,
        // before the policy has seen it.
        const FramePacket f = framePacketOf(frame);
        uint8_t keys = 0;
        std::string error;
        if (!policy_.act(f, keys, error)) throw std::runtime_error("the watch failed: " + error);
        return keys;
    }

    const Policy& policy() const { return policy_; }
    py::object mind() const {
        // Two cases are kept apart: a player made without `watch` raises, while a watching one
        // whose policy has no record to show gives None.
        if (!policy_.watched()) {
            throw py::value_error("the mind is read only by a Player(watch=True)");
        }
        const fels::mind::MindFrame* m = policy_.mind();
        if (m == nullptr) return py::none();
        return mindDict(*m);
    }

  private:
    Policy policy_;
};

// ---- felsarena ----

std::vector<std::string> arenaLines(const std::vector<py::object>& seedObjects, py::handle jobs,
                                    py::handle frames, bool continueGames, double drop,
                                    py::handle latency, py::handle keysDelay) {
    // Conditions, jobs and seeds are all checked and turned into plain C++ values first, as this
    // needs the GIL. One bad seed therefore raises before any match is played.
    const arena::Conditions c = conditionsOf(frames, continueGames, drop, latency, keysDelay);
    const int j =
        jobs.is_none() ? arena::availableCores() : static_cast<int>(inRange(jobs, "jobs", 1, 1024));
    std::vector<uint64_t> seeds;
    seeds.reserve(seedObjects.size());
    for (const py::object& s : seedObjects) seeds.push_back(toSeed(s));
    std::vector<std::string> lines;
    lines.reserve(seeds.size());
    // Stays released until the function returns. From here on the code handles plain numbers and
    // strings, the callback included; pybind11 makes the Python list from `lines` once the GIL is
    // back.
    py::gil_scoped_release free;
    // Runs of consecutive seeds go to felsarena's runner as its ranges.
    for (size_t i = 0; i < seeds.size();) {
        // Seeds 5, 6, 7, 2, 9 give the ranges 5..7, 2..2 and 9..9, and a repeated seed starts a
        // range of its own. The test against 0 ends a run at 2**64 - 1: its successor wraps to 0,
        // and the range would end below its start.
        size_t k = i + 1;
        while (k < seeds.size() && seeds[k] == seeds[k - 1] + 1 && seeds[k] != 0) ++k;
        arena::RunOptions run;
        run.seeds = arena::SeedRange{seeds[i], seeds[k - 1]};
        run.conditions = c;
        run.jobs = j;
        run.playerVersion = std::string(cli::projectVersion());
        arena::playSeeds(
            run, [&](const arena::MatchLine& line) { lines.push_back(arena::formatLine(line)); });
        i = k;
    }
    return lines;
}

}  // namespace
}  // namespace felspy

PYBIND11_MODULE(_fels, m) {
    using namespace felspy;
    // These must run before an array of such rows is made, because py::array_t looks up the dtype
    // registered here. Python sees just the fields that are listed, so a new member of a row has
    // to be added to its line.
    PYBIND11_NUMPY_DTYPE(felspy::ShipRow, x, y);
    PYBIND11_NUMPY_DTYPE(felspy::SaucerRow, x, y, scale);
    PYBIND11_NUMPY_DTYPE(felspy::RockRow, x, y, type, scale);
    PYBIND11_NUMPY_DTYPE(felspy::ShotRow, x, y);
    PYBIND11_NUMPY_DTYPE(felspy::TrackRow, x, y, vx, vy, radius, scale, type, last_aim);
    PYBIND11_NUMPY_DTYPE(felspy::ShotTrackRow, x, y, vx, vy, state, fire_frame);

    m.doc() = "The game and its player, natively; use the package fels around it.";

    m.attr("IDLE") = kKeyAlways;
    m.attr("LEFT") = kKeyLeft;
    m.attr("RIGHT") = kKeyRight;
    m.attr("FIRE") = kKeyFire;
    m.attr("THRUST") = kKeyThrust;
    m.attr("HYPERSPACE") = kKeyHyperspace;
    // ACTIONS[i] and ACTION_NAMES[i] belong together, and i is the number that step() takes when
    // `discrete` is set.
    py::list actions, names;
    for (int i = 0; i < kActionCount; ++i) {
        actions.append(kActions[i]);
        names.append(kActionNames[i]);
    }
    m.attr("ACTIONS") = py::tuple(actions);
    m.attr("ACTION_NAMES") = py::tuple(names);
    m.attr("FRAME_BYTES") = static_cast<int>(sizeof(FramePacket));
    m.attr("DISPLAY_LIST_BYTES") = kVectorRamBytes;
    m.attr("DEFAULT_FRAMES") = fels::kDefaultMatchFrames;
    m.attr("MAX_LATENCY") = fels::kMaxLatencyFrames;
    m.attr("MAX_KEYS_DELAY") = fels::kMaxKeysDelayOptionFrames;
    m.attr("__version__") = std::string(cli::projectVersion());

    // dynamic_attr gives the instances a __dict__, so Python code can keep attributes of its own
    // on them.
    py::class_<EnvCore> env(m, "EnvCore", py::dynamic_attr());
    env.def(py::init<py::handle, bool, double, py::handle, py::handle, bool, bool>(),
            py::arg("frames"), py::arg("continue_games"), py::arg("drop"), py::arg("latency"),
            py::arg("keys_delay"), py::arg("discrete"), py::arg("decode"))
        .def("_reset", &EnvCore::reset, py::arg("seed"), py::arg("record"))
        .def("_close", &EnvCore::close)
        .def("hits", &EnvCore::hits, "The hits of the match so far by kind.")
        .def_property_readonly("running", &EnvCore::running)
        .def_property_readonly("discrete", &EnvCore::discrete)
        .def_property_readonly("frame_limit", &EnvCore::frameLimit);

    // Added past def(), so pybind11 neither converts the argument nor looks for an overload;
    // EnvCore::step gets the raw object and checks it. The text is a literal and so lives long
    // enough for addStep(). Its first line, closed by the two dashes, is the form in which
    // CPython's introspection finds a signature.
    addStep<EnvCore>(env,
                     "step(action)\n--\n\nAnswers the newest frame; returns (obs, reward, "
                     "terminated, truncated, info).");

    py::class_<VectorCore> vector(m, "VectorCore", py::dynamic_attr());
    vector
        .def(py::init<py::handle, py::handle, py::handle, bool, double, py::handle, py::handle,
                      bool>(),
             py::arg("n"), py::arg("threads"), py::arg("frames"), py::arg("continue_games"),
             py::arg("drop"), py::arg("latency"), py::arg("keys_delay"), py::arg("discrete"))
        .def("_reset", &VectorCore::reset, py::arg("seed"))
        .def_property_readonly("num_envs", &VectorCore::size)
        .def_property_readonly("threads", &VectorCore::threads)
        .def_property_readonly("discrete", &VectorCore::discrete);
    // The same route as for EnvCore. The keyword here is `actions`, taken from
    // VectorCore::kStepArgument, so the name in this text has to agree with that constant.
    addStep<VectorCore>(vector,
                        "step(actions)\n--\n\nAnswers every game's newest frame; returns (obs, "
                        "rewards, terminated, truncated, info) as arrays of n rows.");

    // The properties show the policy as the last act() left it. Each read builds new Python
    // objects, so changing a returned dict does not change the player.
    py::class_<PlayerCore>(m, "Player",
                           "felsbot's player: act(frame) gives the keys that answer a frame.")
        .def(py::init<bool>(), py::arg("watch") = false)
        .def("act", &PlayerCore::act, py::arg("frame"),
             "The keys byte that answers one frame of 1026 bytes; one call per frame received.")
        .def_property_readonly("heading",
                               [](const PlayerCore& p) { return p.policy().ai().heading; })
        .def_property_readonly("plan",
                               [](const PlayerCore& p) { return planDict(p.policy().ai().plan); })
        .def_property_readonly(
            "keys_delay", [](const PlayerCore& p) { return p.policy().ai().keysDelay.frames(); })
        .def_property_readonly("lost", [](const PlayerCore& p) { return p.policy().loop().lost(); })
        .def_property_readonly("latency",
                               [](const PlayerCore& p) { return p.policy().loop().latency(); })
        .def_property_readonly("ping", [](const PlayerCore& p) { return p.policy().ping(); })
        .def_property_readonly("tracks",
                               [](const PlayerCore& p) { return tracksDict(p.policy().ai()); })
        .def_property_readonly("mind", &PlayerCore::mind);

    m.def("decode", &decodeFrame, py::arg("frame"),
          "The objects on screen in one frame, by the player's own decoder: a dict of structured "
          "arrays ship, saucer, rocks and shots.");
    // The seeds arrive as a list of untyped objects, so that toSeed() can judge each one and say
    // what is wrong with it.
    m.def("_arena_lines", &arenaLines, py::arg("seeds"), py::arg("jobs"), py::arg("frames"),
          py::arg("continue_games"), py::arg("drop"), py::arg("latency"), py::arg("keys_delay"));
}
