/*
 * Turns a PyTorch zip checkpoint into named, row-major float tensors without running any Python.
 * Control runs from the file read to ListZip, which finds each stored entry's bytes, then to
 * Unpickler, a small stack machine that rebuilds data.pkl as a dict of tensor descriptions, and
 * last to CheckView and GatherTensor, which check and copy the numbers. The descriptions hold no
 * numbers: each names a storage, whose bytes are another zip entry found by folder and key. The
 * values belong to the Unpickler and the byte ranges point into the caller's buffer, so both must
 * outlive the copying. Failures come back as a Status, and all views are checked before the first
 * one is copied.
 */
#include "nlp/emb_checkpoint.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <stdexcept>

namespace tw::nlp {
namespace {

// Limits that keep a hostile file from making the reader use unbounded memory or time. A state
// dict of a BERT model makes about ten thousand values nested four deep.
constexpr size_t kMaxPickleStack = 1 << 20;    // values on the pickle stack
constexpr size_t kMaxPickleMarks = 1 << 20;    // open marks
// Smaller than the stack limit because each value is a whole PyObj with a string and several
// vectors, while a stack slot is one pointer.
constexpr size_t kMaxPickleValues = 1 << 18;   // values made by one pickle, live or dropped
constexpr uint32_t kMaxPickleDepth = 64;       // containers within containers
// Memo grows its table to the index it is given, so one short opcode could otherwise ask for
// billions of slots. This limit keeps the table to 8 MiB of 64-bit pointers.
constexpr size_t kMaxMemo = 1 << 20;           // memo slots
// GatherTensor walks all dimensions for every element, so this also bounds the work per element.
constexpr size_t kMaxTensorDims = 8;
// All tensors together may hold at most this many floats per byte of the file: a weight tied to
// another (one storage, two entries) doubles its share, anything beyond is a crafted file.
constexpr uint64_t kMaxFloatsPerFileByte = 2;

// The bytes are copied with memcpy because fields in a zip or pickle may sit at odd addresses. The
// three readers check no bounds; the caller must have done so.
uint16_t Le16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;  // the zip format is little-endian, as is every machine this runs on
}
uint32_t Le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Le64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// ---------------------------------------------------------------------------------------------
// Pickle values: the small object model a state dict needs.

enum class DType { kF32, kF16, kBF16, kF64, kOther };

// Values live in the unpickler's arena and point at each other by plain pointers: a value may
// hold itself (a list appended to itself) or sit a million deep, and freeing the arena neither
// leaks nor recurses.
struct PyObj;
using PyRef = PyObj*;

// One struct serves all kinds; kind says which of the fields below mean anything. kBool and kInt
// both use i, and kFloat uses f.
struct PyObj {
  enum class Kind { kNone, kBool, kInt, kFloat, kStr, kTuple, kList, kDict, kGlobal, kStorage, kTensor };
  Kind kind = Kind::kNone;
  int64_t i = 0;
  double f = 0;
  std::string s;  // kStr: the text; kGlobal: "module.name"; kStorage: the storage key
  std::vector<PyRef> items;                       // kTuple, kList
  std::vector<std::pair<PyRef, PyRef>> dict;      // kDict
  DType dtype = DType::kOther;                    // kStorage (and kGlobal of a storage class)
  // Bytes per element. It stays 0 for a global that is not a storage class, and PersistentLoad
  // uses that to tell the two apart.
  size_t elem_size = 0;                           // kStorage
  // Points at a kStorage value in the same arena; two tensors may share one.
  PyRef storage;                                  // kTensor
  int64_t offset = 0;                             // kTensor, in elements
  std::vector<int64_t> shape, stride;             // kTensor
  // A plain value has 0, as has an empty container. A tuple holding an int has 1 and a list
  // holding that tuple has 2.
  uint32_t depth = 0;                             // containers below and including this one
};

// Integer classes are listed with kOther so that a checkpoint containing them still parses;
// ReadCheckpoint then skips their tensors.
struct StorageClass {
  const char* name;
  DType dtype;
  size_t elem_size;
};
// Storage classes a state dict names in its persistent ids. Only the floating ones are read.
constexpr StorageClass kStorageClasses[] = {
    {"FloatStorage", DType::kF32, 4},   {"HalfStorage", DType::kF16, 2},
    {"BFloat16Storage", DType::kBF16, 2}, {"DoubleStorage", DType::kF64, 8},
    {"LongStorage", DType::kOther, 8},  {"IntStorage", DType::kOther, 4},
    {"ShortStorage", DType::kOther, 2}, {"CharStorage", DType::kOther, 1},
    {"ByteStorage", DType::kOther, 1},  {"BoolStorage", DType::kOther, 1},
};

// Interprets the pickle opcodes a state dict uses and refuses the rest. Opcodes move pointers
// between the stack, the mark list and the memo, while the values themselves stay in the arena
// until the Unpickler is destroyed. The data is only viewed, so its bytes must outlive the run.
class Unpickler {
 public:
  explicit Unpickler(std::string_view data) : d_(data) {}

  // Executes opcodes until STOP. On success *result points into this object's arena and is valid
  // only as long as the object lives; on failure it is left unset.
  Status Run(PyRef* result) {
    while (true) {
      if (pos_ >= d_.size()) return Fail("pickle ends without STOP");
      const auto op = static_cast<unsigned char>(d_[pos_++]);
      Status st = Step(op);
      if (!st.ok()) return st;
      if (op == '.') break;
    }
    // A well-formed pickle ends with just its root on the stack. This check also guards the back()
    // call below against an empty stack.
    if (stack_.size() != 1) return Fail("pickle leaves " + std::to_string(stack_.size()) + " values");
    *result = stack_.back();
    return Status::OK();
  }

 private:
  Status Fail(const std::string& what) const {
    return Status::Error("pickle at byte " + std::to_string(pos_) + ": " + what);
  }
  // Asks whether n more bytes are left. pos_ stays at or below the size, so the subtraction cannot
  // wrap, whereas pos_ + n could for a huge n.
  bool Need(size_t n) const { return d_.size() - pos_ >= n; }
  // Every new value is pushed, so the count of values made is checked here.
  Status Push(PyRef v) {
    if (stack_.size() >= kMaxPickleStack) return Fail("stack too deep");
    if (arena_.size() > kMaxPickleValues) return Fail("too many values");
    if (v->depth > kMaxPickleDepth) return Fail("values nested deeper than " + std::to_string(kMaxPickleDepth));
    stack_.push_back(v);
    return Status::OK();
  }
  // Creates a value without pushing it, so the caller can fill it first; the value limits are
  // applied when it reaches Push.
  PyRef Make(PyObj::Kind kind) {
    PyObj& o = arena_.emplace_back();
    o.kind = kind;
    return &o;
  }
  // Records that container c now holds v.
  static void Holds(PyObj* c, const PyObj* v) { c->depth = std::max(c->depth, v->depth + 1); }
  Status Pop(PyRef* v) {
    // Values below the topmost mark are out of reach until that mark is taken. This keeps the
    // stack at least as tall as each open mark, which PopMark relies on when it slices from the
    // mark upwards.
    if (stack_.empty() || (!marks_.empty() && stack_.size() <= marks_.back())) {
      return Fail("stack underflow");
    }
    *v = stack_.back();
    stack_.pop_back();
    return Status::OK();
  }
  // Takes the values above the topmost mark.
  Status PopMark(std::vector<PyRef>* out) {
    if (marks_.empty()) return Fail("no mark");
    const size_t m = marks_.back();
    marks_.pop_back();
    // Copies the values in the order they were pushed; with the mark at 2 and five values on the
    // stack, out gets those at 2, 3 and 4 and two remain.
    out->assign(stack_.begin() + static_cast<std::ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return Status::OK();
  }
  Status Mark() {
    if (marks_.size() >= kMaxPickleMarks) return Fail("too many marks");
    marks_.push_back(stack_.size());
    return Status::OK();
  }
  // Stores a pointer to the top value and leaves it on the stack. A container is often memoised
  // while still empty; since the slot shares the object, a later Get sees whatever was added in
  // between.
  Status Memo(size_t idx) {
    if (stack_.empty()) return Fail("memo of empty stack");
    if (idx >= kMaxMemo) return Fail("memo index too large");
    if (memo_.size() <= idx) memo_.resize(idx + 1);
    memo_[idx] = stack_.back();
    return Status::OK();
  }
  Status Get(size_t idx) {
    // Slots skipped by a resize are null and count as empty, so a reference to something not yet
    // memoised fails here instead of pushing a null pointer.
    if (idx >= memo_.size() || !memo_[idx]) return Fail("memo slot " + std::to_string(idx) + " empty");
    return Push(memo_[idx]);
  }
  Status Str(size_t n) {
    if (!Need(n)) return Fail("string runs past the end");
    auto o = Make(PyObj::Kind::kStr);
    o->s.assign(d_.substr(pos_, n));
    pos_ += n;
    return Push(o);
  }
  Status Int(int64_t v) {
    auto o = Make(PyObj::Kind::kInt);
    o->i = v;
    return Push(o);
  }
  // Resolves a global by comparing its name with a fixed list; nothing is imported. The result is
  // only a label that Reduce or PersistentLoad interprets later.
  Status Global(const std::string& module, const std::string& name) {
    auto o = Make(PyObj::Kind::kGlobal);
    o->s = module + "." + name;
    if (o->s == "collections.OrderedDict" || o->s == "torch._utils._rebuild_tensor_v2") {
      return Push(o);
    }
    if (module == "torch") {
      for (const auto& sc : kStorageClasses) {
        if (name == sc.name) {
          o->dtype = sc.dtype;
          o->elem_size = sc.elem_size;
          return Push(o);
        }
      }
    }
    return Fail("global " + o->s + " is not allowed in a state dict");
  }
  // Emulates a call for the two functions Global lets through. The argument tuple was pushed last,
  // so it is popped first.
  Status Reduce() {
    PyRef args = nullptr, fn = nullptr;
    if (Status st = Pop(&args); !st.ok()) return st;
    if (Status st = Pop(&fn); !st.ok()) return st;
    if (fn->kind != PyObj::Kind::kGlobal || args->kind != PyObj::Kind::kTuple) {
      return Fail("REDUCE needs a global and a tuple");
    }
    if (fn->s == "collections.OrderedDict") {
      if (!args->items.empty()) return Fail("OrderedDict with arguments");
      // Pushes an empty dict; its entries arrive afterwards through SETITEM or SETITEMS.
      return Push(Make(PyObj::Kind::kDict));
    }
    if (fn->s == "torch._utils._rebuild_tensor_v2") return RebuildTensor(*args);
    return Fail("cannot call " + fn->s);
  }
  // Copies a tuple of integers to out and returns false on anything else. Booleans are refused
  // too, since they are a kind of their own. After false, out may hold a part of the tuple.
  static bool IntTuple(const PyRef& v, std::vector<int64_t>* out) {
    if (v->kind != PyObj::Kind::kTuple) return false;
    out->clear();
    for (const auto& x : v->items) {
      if (x->kind != PyObj::Kind::kInt) return false;
      out->push_back(x->i);
    }
    return true;
  }
  // _rebuild_tensor_v2(storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
  Status RebuildTensor(const PyObj& args) {
    // The size is checked first because items 0 to 3 are indexed below. The arguments after the
    // strides are accepted but not read.
    if (args.items.size() < 6 || args.items.size() > 7) return Fail("_rebuild_tensor_v2 arity");
    auto t = Make(PyObj::Kind::kTensor);
    t->storage = args.items[0];
    // Equal lengths of shape and stride matter beyond this point: CheckView and GatherTensor index
    // both with the same d. Whether the numbers fit the storage is left to CheckView, since the
    // storage's size is not known here.
    if (t->storage->kind != PyObj::Kind::kStorage || args.items[1]->kind != PyObj::Kind::kInt ||
        !IntTuple(args.items[2], &t->shape) || !IntTuple(args.items[3], &t->stride) ||
        t->shape.size() != t->stride.size() || t->shape.size() > kMaxTensorDims) {
      return Fail("_rebuild_tensor_v2 with unexpected arguments");
    }
    t->offset = args.items[1]->i;
    t->depth = args.depth;
    return Push(t);
  }
  // Persistent id of a storage: ("storage", storage class, key, location, element count).
  Status PersistentLoad() {
    PyRef pid = nullptr;
    if (Status st = Pop(&pid); !st.ok()) return st;
    const auto& it = pid->items;
    // The order of the tests matters: kind and size come before any it[...] access. Requiring a
    // non-zero elem_size rejects globals that are not storage classes and spares ReadCheckpoint a
    // division by zero.
    if (pid->kind != PyObj::Kind::kTuple || it.size() != 5 || it[0]->kind != PyObj::Kind::kStr ||
        it[0]->s != "storage" || it[1]->kind != PyObj::Kind::kGlobal || it[1]->elem_size == 0 ||
        it[2]->kind != PyObj::Kind::kStr) {
      return Fail("persistent id is not a tensor storage");
    }
    // Only class and key are kept. The element count in the id is ignored; ReadCheckpoint derives
    // it from the length of the zip entry instead.
    auto o = Make(PyObj::Kind::kStorage);
    o->dtype = it[1]->dtype;
    o->elem_size = it[1]->elem_size;
    o->s = it[2]->s;
    return Push(o);
  }
  // Adds alternating keys and values to dict. Pairs are appended in file order without looking up
  // the key, so a repeated key gives two entries.
  Status SetItems(const PyRef& dict, std::vector<PyRef>& kv) {
    if (dict->kind != PyObj::Kind::kDict || kv.size() % 2 != 0) return Fail("SETITEMS on a non-dict");
    for (size_t k = 0; k < kv.size(); k += 2) {
      dict->dict.emplace_back(kv[k], kv[k + 1]);
      Holds(dict, kv[k]);
      Holds(dict, kv[k + 1]);
    }
    // Checked here as well as in Push, because a dict already on the stack grows without being
    // pushed again.
    if (dict->depth > kMaxPickleDepth) return Fail("values nested deeper than " + std::to_string(kMaxPickleDepth));
    return Status::OK();
  }

  // Executes one opcode, with pos_ already past the opcode byte. Each case checks that its operand
  // bytes are there before it reads them.
  Status Step(unsigned char op) {
    switch (op) {
      // The protocol number is skipped, not checked; the opcodes that follow decide whether the
      // pickle can be read.
      case 0x80:  // PROTO
        if (!Need(1)) return Fail("truncated");
        ++pos_;
        return Status::OK();
      // A frame length only helps readers that fetch the pickle in pieces. The whole pickle is in
      // memory, so it is skipped.
      case 0x95:  // FRAME
        if (!Need(8)) return Fail("truncated");
        pos_ += 8;
        return Status::OK();
      // Nothing to do here; Run sees the same opcode and leaves its loop.
      case '.':  // STOP
        return Status::OK();
      case '(':  // MARK
        return Mark();
      case '}': return Push(Make(PyObj::Kind::kDict));
      case ']': return Push(Make(PyObj::Kind::kList));
      case ')': return Push(Make(PyObj::Kind::kTuple));
      case 'N': return Push(Make(PyObj::Kind::kNone));
      case 0x88: case 0x89: {  // NEWTRUE, NEWFALSE
        auto o = Make(PyObj::Kind::kBool);
        o->i = op == 0x88;
        return Push(o);
      }
      case 'K':  // BININT1
        if (!Need(1)) return Fail("truncated");
        return Int(static_cast<unsigned char>(d_[pos_++]));
      case 'M':  // BININT2
        if (!Need(2)) return Fail("truncated");
        // pos_ moves first so that it is final before the value is pushed; the read then looks
        // back by the same amount.
        pos_ += 2;
        return Int(Le16(d_.data() + pos_ - 2));
      case 'J':  // BININT
        if (!Need(4)) return Fail("truncated");
        pos_ += 4;
        return Int(static_cast<int32_t>(Le32(d_.data() + pos_ - 4)));
      case 0x8a: {  // LONG1: little-endian two's complement of n bytes
        if (!Need(1)) return Fail("truncated");
        const size_t n = static_cast<unsigned char>(d_[pos_++]);
        if (n > 8 || !Need(n)) return Fail("LONG1 too large");
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k) v |= uint64_t{static_cast<unsigned char>(d_[pos_ + k])} << (8 * k);
        // Extends the sign of a short number: the two bytes 00 ff give v = 0xff00, bit 15 is set,
        // and filling the bits from 16 up makes it -256. Zero bytes mean 0. Eight bytes are
        // already full width and are excluded because a shift by 64 is undefined.
        if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);
        pos_ += n;
        return Int(static_cast<int64_t>(v));
      }
      case 'G': {  // BINFLOAT, big-endian double
        if (!Need(8)) return Fail("truncated");
        uint64_t v = 0;
        for (size_t k = 0; k < 8; ++k) v = (v << 8) | static_cast<unsigned char>(d_[pos_ + k]);
        pos_ += 8;
        auto o = Make(PyObj::Kind::kFloat);
        o->f = std::bit_cast<double>(v);
        return Push(o);
      }
      case 0x8c:  // SHORT_BINUNICODE
        if (!Need(1)) return Fail("truncated");
        return Str(static_cast<unsigned char>(d_[pos_++]));
      case 'X':  // BINUNICODE
        if (!Need(4)) return Fail("truncated");
        pos_ += 4;
        return Str(Le32(d_.data() + pos_ - 4));
      case 0x8d: {  // BINUNICODE8
        if (!Need(8)) return Fail("truncated");
        pos_ += 8;
        const uint64_t n = Le64(d_.data() + pos_ - 8);
        // Compared as 64 bits before the cast, so a length that does not fit size_t cannot be cut
        // down to a small one. Str then does the exact check.
        if (n > d_.size()) return Fail("string runs past the end");
        return Str(static_cast<size_t>(n));
      }
      case 't': case 'l': {  // TUPLE, LIST
        auto o = Make(op == 't' ? PyObj::Kind::kTuple : PyObj::Kind::kList);
        if (Status st = PopMark(&o->items); !st.ok()) return st;
        for (const PyObj* v : o->items) Holds(o, v);
        return Push(o);
      }
      case 0x85: case 0x86: case 0x87: {  // TUPLE1..3
        auto o = Make(PyObj::Kind::kTuple);
        // The opcodes are consecutive, so 0x85 gives one item and 0x87 three. The loop fills from
        // the back because the last item is on top of the stack.
        o->items.resize(op - 0x84);
        for (size_t k = o->items.size(); k-- > 0;) {
          if (Status st = Pop(&o->items[k]); !st.ok()) return st;
          Holds(o, o->items[k]);
        }
        return Push(o);
      }
      case 'd': {  // DICT
        std::vector<PyRef> kv;
        if (Status st = PopMark(&kv); !st.ok()) return st;
        auto o = Make(PyObj::Kind::kDict);
        if (Status st = SetItems(o, kv); !st.ok()) return st;
        return Push(o);
      }
      case 'c': {  // GLOBAL "module\nname\n"
        const size_t nl1 = d_.find('\n', pos_);
        // If the first newline is missing, the second search must be skipped: npos + 1 is 0 and
        // would search from the start again.
        const size_t nl2 = nl1 == std::string_view::npos ? nl1 : d_.find('\n', nl1 + 1);
        if (nl2 == std::string_view::npos) return Fail("truncated GLOBAL");
        std::string module(d_.substr(pos_, nl1 - pos_)), name(d_.substr(nl1 + 1, nl2 - nl1 - 1));
        pos_ = nl2 + 1;
        return Global(module, name);
      }
      case 0x93: {  // STACK_GLOBAL
        PyRef name = nullptr, module = nullptr;
        if (Status st = Pop(&name); !st.ok()) return st;
        if (Status st = Pop(&module); !st.ok()) return st;
        if (name->kind != PyObj::Kind::kStr || module->kind != PyObj::Kind::kStr) {
          return Fail("STACK_GLOBAL needs two strings");
        }
        return Global(module->s, name->s);
      }
      case 'R': return Reduce();
      case 'Q': return PersistentLoad();
      // The popped state is dropped and the dict beneath it stays on the stack as the result.
      case 'b': {  // BUILD: state dicts carry `_metadata` this way; it is not needed
        PyRef state = nullptr;
        if (Status st = Pop(&state); !st.ok()) return st;
        if (stack_.empty() || stack_.back()->kind != PyObj::Kind::kDict) return Fail("BUILD on a non-dict");
        return Status::OK();
      }
      case 's': {  // SETITEM
        // The value lies above its key, so slot 1 is filled before slot 0. The dict below them
        // stays on the stack.
        std::vector<PyRef> kv(2);
        if (Status st = Pop(&kv[1]); !st.ok()) return st;
        if (Status st = Pop(&kv[0]); !st.ok()) return st;
        if (stack_.empty()) return Fail("SETITEM without a dict");
        return SetItems(stack_.back(), kv);
      }
      case 'u': {  // SETITEMS
        std::vector<PyRef> kv;
        if (Status st = PopMark(&kv); !st.ok()) return st;
        if (stack_.empty()) return Fail("SETITEMS without a dict");
        return SetItems(stack_.back(), kv);
      }
      case 'a': case 'e': {  // APPEND, APPENDS
        std::vector<PyRef> vs;
        if (op == 'a') {
          vs.resize(1);
          if (Status st = Pop(&vs[0]); !st.ok()) return st;
        } else if (Status st = PopMark(&vs); !st.ok()) {
          return st;
        }
        // The list is looked at only after its new items are popped, since they lie above it. It
        // stays on the stack, so its depth is checked below and not by Push.
        if (stack_.empty() || stack_.back()->kind != PyObj::Kind::kList) return Fail("APPEND to a non-list");
        PyObj* list = stack_.back();
        for (PyObj* v : vs) {
          list->items.push_back(v);
          Holds(list, v);
        }
        if (list->depth > kMaxPickleDepth) return Fail("values nested deeper than " + std::to_string(kMaxPickleDepth));
        return Status::OK();
      }
      case 'q':  // BINPUT
        if (!Need(1)) return Fail("truncated");
        return Memo(static_cast<unsigned char>(d_[pos_++]));
      case 'r':  // LONG_BINPUT
        if (!Need(4)) return Fail("truncated");
        pos_ += 4;
        return Memo(Le32(d_.data() + pos_ - 4));
      case 0x94:  // MEMOIZE
        // MEMOIZE carries no index; slots are handed out in order from 0.
        return Memo(memo_count_++);
      case 'h':  // BINGET
        if (!Need(1)) return Fail("truncated");
        return Get(static_cast<unsigned char>(d_[pos_++]));
      case 'j':  // LONG_BINGET
        if (!Need(4)) return Fail("truncated");
        pos_ += 4;
        return Get(Le32(d_.data() + pos_ - 4));
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x", op);
        // Steps back so that the error names the position of the opcode itself.
        --pos_;
        return Fail(std::string("opcode ") + buf + " is not allowed in a state dict");
      }
    }
  }

  std::string_view d_;
  size_t pos_ = 0;
  std::deque<PyObj> arena_;  // every value made; a deque keeps their addresses
  std::vector<PyRef> stack_;
  std::vector<size_t> marks_;
  std::vector<PyRef> memo_;
  size_t memo_count_ = 0;
};

// Widens a 16-bit half to a float; every half has an exact float counterpart. The exponent bias
// goes from 15 to 127, hence the 112 added below: 0x3C00 has exponent 15, which becomes 127, so
// the result is 1.0.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = uint32_t{h & 0x8000u} << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    // Infinity and NaN need the largest float exponent, 255, which adding 112 to 31 would not
    // give. The mantissa is kept, so a NaN stays a NaN.
    bits = sign | 0x7F800000u | (mant << 13);
  } else if (exp != 0) {
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {  // subnormal: normalise
    // Shifts the mantissa up until its leading bit reaches the implicit position, lowering the
    // exponent once per shift. For 0x0001 that takes ten shifts, so exp ends at 103 and the value
    // is 2^-24. The loop ends because mant is not zero here.
    exp = 113;
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --exp;
    }
    bits = sign | (exp << 23) | ((mant & 0x3FF) << 13);
  }
  return std::bit_cast<float>(bits);
}

// Reads one element and converts it to float; p need not be aligned. Doubles lose precision in the
// conversion.
float LoadElement(const char* p, DType dt) {
  switch (dt) {
    case DType::kF32: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case DType::kF16: return HalfToFloat(Le16(p));
    // A bfloat16 is the upper half of a float, so shifting it into place is the whole conversion:
    // 0x3F80 becomes 0x3F800000, which is 1.0.
    case DType::kBF16: return std::bit_cast<float>(uint32_t{Le16(p)} << 16);
    case DType::kF64: {
      double v;
      std::memcpy(&v, p, 8);
      return static_cast<float>(v);
    }
    case DType::kOther: break;
  }
  return 0;
}

// Number of elements of a view and whether every element lies within a storage of numel_storage
// elements; the arithmetic is checked, so no shape, stride or offset can wrap it around.
Status CheckView(const PyObj& t, int64_t numel_storage, int64_t* numel_out) {
  // hi becomes the largest element index the view touches. With offset 6, shape [2, 3] and stride
  // [3, 1] it is 6 + 3 + 2 = 11, so the storage needs at least 12 elements. A tensor without
  // dimensions has one element, at offset.
  int64_t numel = 1, hi = t.offset;
  for (size_t d = 0; d < t.shape.size(); ++d) {
    // With no negative stride, the offset is the lowest index and hi the highest, so testing these
    // two covers every element between them.
    if (t.shape[d] < 0 || t.stride[d] < 0) return Status::Error("negative size or stride");
    if (__builtin_mul_overflow(numel, t.shape[d], &numel)) return Status::Error("tensor too large");
    int64_t span;
    if (t.shape[d] > 0 && (__builtin_mul_overflow(t.shape[d] - 1, t.stride[d], &span) ||
                           __builtin_add_overflow(hi, span, &hi))) {
      return Status::Error("tensor view runs past its storage");
    }
  }
  // An empty view reads nothing, so its offset does not matter.
  if (numel > 0 && (t.offset < 0 || hi >= numel_storage)) {
    return Status::Error("tensor view runs past its storage");
  }
  // Views that repeat elements (stride 0) could otherwise ask for any amount of memory.
  if (numel > numel_storage) {
    return Status::Error("tensor view has more elements than its storage (" + std::to_string(numel) +
                         " > " + std::to_string(numel_storage) + ")");
  }
  *numel_out = numel;
  return Status::OK();
}

// Copies a (possibly strided) tensor view, checked by CheckView, out of its storage bytes into
// row-major floats.
void GatherTensor(const PyObj& t, std::string_view bytes, int64_t numel, std::vector<float>* out) {
  // numel must come from CheckView for this same view and storage; the loop below does no bounds
  // checks of its own.
  const size_t es = t.storage->elem_size;
  out->resize(static_cast<size_t>(numel));
  if (numel == 0) return;
  std::vector<int64_t> idx(t.shape.size(), 0);
  for (int64_t n = 0; n < numel; ++n) {
    int64_t at = t.offset;
    for (size_t d = 0; d < idx.size(); ++d) at += idx[d] * t.stride[d];
    (*out)[static_cast<size_t>(n)] = LoadElement(bytes.data() + static_cast<size_t>(at) * es, t.storage->dtype);
    // Advances the index like an odometer, last dimension fastest. For shape [2, 3] with stride
    // [1, 2], a transposed matrix, the elements are read at offsets 0, 2, 4, 1, 3, 5 from the
    // start. After the last element all indices wrap to 0.
    for (size_t d = idx.size(); d-- > 0;) {
      if (++idx[d] < t.shape[d]) break;
      idx[d] = 0;
    }
  }
}

}  // namespace

// Lists the entries of a zip archive from its central directory, giving for each the range of its
// bytes within a. Every offset read from the archive is checked against the buffer before it is
// followed. On failure, entries may hold those found so far.
Status ListZip(std::string_view a, std::vector<ZipEntry>* entries) {
  entries->clear();
  // End of central directory: 22 bytes plus a comment of at most 65535 bytes.
  if (a.size() < 22) return Status::Error("not a zip archive (too short)");
  size_t eocd = std::string_view::npos;
  const size_t stop = a.size() > 22 + 65535 ? a.size() - 22 - 65535 : 0;
  // Searches backwards from the last place the 22-byte record fits, because a comment of unknown
  // length may follow it. The p-- in the condition makes stop itself the last position tried and
  // keeps p from wrapping at 0.
  for (size_t p = a.size() - 22 + 1; p-- > stop;) {
    if (Le32(a.data() + p) == 0x06054b50) {
      eocd = p;
      break;
    }
  }
  if (eocd == std::string_view::npos) return Status::Error("not a zip archive (no end record)");
  uint64_t count = Le16(a.data() + eocd + 10);
  uint64_t cd_size = Le32(a.data() + eocd + 12);
  uint64_t cd_off = Le32(a.data() + eocd + 16);
  // A field filled with ones means the real value did not fit and stands in the zip64 record.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
    // Zip64: the locator sits just before the end record and points at the zip64 end record.
    if (eocd < 20 || Le32(a.data() + eocd - 20) != 0x07064b50) return Status::Error("zip64 locator missing");
    const uint64_t rec = Le64(a.data() + eocd - 20 + 8);
    // The record (56 bytes) lies before its locator.
    if (rec > eocd - 20 || eocd - 20 - rec < 56 || Le32(a.data() + rec) != 0x06064b50) {
      return Status::Error("zip64 end record missing");
    }
    count = Le64(a.data() + rec + 32);
    cd_size = Le64(a.data() + rec + 40);
    cd_off = Le64(a.data() + rec + 48);
  }
  // Subtracting instead of adding the two values avoids overflow, as both may be arbitrary 64-bit
  // numbers.
  if (cd_off > a.size() || cd_size > a.size() - cd_off) return Status::Error("zip directory out of range");
  size_t p = static_cast<size_t>(cd_off);
  const size_t end = static_cast<size_t>(cd_off + cd_size);
  // count is taken from the archive but reserves nothing. Each round needs at least 46 bytes of
  // directory, so an exaggerated count ends in an error when the directory runs out.
  for (uint64_t n = 0; n < count; ++n) {
    if (end - p < 46 || Le32(a.data() + p) != 0x02014b50) return Status::Error("bad zip directory entry");
    const uint16_t method = Le16(a.data() + p + 10);
    uint64_t csize = Le32(a.data() + p + 20);
    uint64_t usize = Le32(a.data() + p + 24);
    const size_t name_len = Le16(a.data() + p + 28);
    const size_t extra_len = Le16(a.data() + p + 30);
    const size_t comment_len = Le16(a.data() + p + 32);
    uint64_t local = Le32(a.data() + p + 42);
    // The test above guarantees that end - p - 46 does not wrap. Passing this one keeps p at or
    // below end after the step at the bottom of the loop.
    if (end - p - 46 < name_len + extra_len + comment_len) return Status::Error("bad zip directory entry");
    ZipEntry e;
    e.name.assign(a.data() + p + 46, name_len);
    // Zip64 extra field: the 64-bit values of the fields that hold 0xFFFFFFFF, in this order.
    for (size_t x = p + 46 + name_len; x + 4 <= p + 46 + name_len + extra_len;) {
      const uint16_t id = Le16(a.data() + x), len = Le16(a.data() + x + 2);
      if (x + 4 + len > p + 46 + name_len + extra_len) break;
      if (id == 0x0001) {
        size_t f = x + 4;
        // Takes the next 64-bit value only for a field that is all ones, so f moves only past
        // values that are present. If only local overflowed, it takes the first one.
        auto take = [&](uint64_t* v) {
          if (*v == 0xFFFFFFFF && f + 8 <= x + 4 + len) {
            *v = Le64(a.data() + f);
            f += 8;
          }
        };
        take(&usize);
        take(&csize);
        take(&local);
      }
      x += 4 + len;
    }
    // Stored entries are the only ones whose bytes can be used in place as a view of the file.
    if (method != 0 || csize != usize) {
      return Status::Error("zip entry " + e.name + " is compressed; only stored entries are read");
    }
    if (local > a.size() - 30 || Le32(a.data() + local) != 0x04034b50) {
      return Status::Error("zip entry " + e.name + " has no local header");
    }
    // The name and extra lengths are read again from the local header, as its extra field may
    // differ in length from the directory's. The data starts after both.
    const uint64_t data = local + 30 + Le16(a.data() + local + 26) + Le16(a.data() + local + 28);
    if (data > a.size() || usize > a.size() - data) return Status::Error("zip entry " + e.name + " out of range");
    e.offset = data;
    e.size = usize;
    entries->push_back(std::move(e));
    p += 46 + name_len + extra_len + comment_len;
  }
  return Status::OK();
}

namespace {

// Does the work for ReadTorchCheckpointBytes. tensors is first touched after every check has
// passed, so an error returned from here leaves it as it came in.
Status ReadCheckpoint(std::string_view file, std::vector<CkptTensor>* tensors) {
  std::vector<ZipEntry> entries;
  if (Status st = ListZip(file, &entries); !st.ok()) {
    return Status::Error(st.message() + " (expected a PyTorch zip checkpoint)");
  }
  // torch names the top folder after the file ("archive", "pytorch_model", ...).
  std::string prefix;
  const ZipEntry* pkl = nullptr;
  for (const auto& e : entries) {
    // Exactly one slash means the file lies directly in the top folder. Dropping the 8 characters
    // of data.pkl keeps the slash: archive/data.pkl gives the prefix archive/.
    if (std::count(e.name.begin(), e.name.end(), '/') == 1 &&
        e.name.ends_with("/data.pkl")) {
      pkl = &e;
      prefix = e.name.substr(0, e.name.size() - 8);
      break;
    }
  }
  if (pkl == nullptr) return Status::Error("checkpoint has no <folder>/data.pkl");
  // Points into entries, which must not change from here on. If a name occurs twice, the later
  // entry wins.
  std::map<std::string, const ZipEntry*> by_name;
  for (const auto& e : entries) by_name[e.name] = &e;
  // The entry is optional; without it the numbers are taken to be little-endian, as LoadElement
  // reads them in the machine's own order.
  if (auto it = by_name.find(prefix + "byteorder"); it != by_name.end()) {
    if (file.substr(it->second->offset, it->second->size) != "little") {
      return Status::Error("checkpoint is not little-endian");
    }
  }

  PyRef root = nullptr;
  // Must stay alive to the end of the function: root and the name and view pointers in pending
  // point into its arena.
  Unpickler up(file.substr(pkl->offset, pkl->size));
  if (Status st = up.Run(&root); !st.ok()) return st;
  if (root->kind != PyObj::Kind::kDict) return Status::Error("checkpoint is not a state dict");
  // First every view is checked and counted, then copied: nothing is allocated for a file that
  // asks for more than it could hold.
  struct Pending {
    // Borrowed from the unpickler's arena, like view; bytes borrows from file.
    const std::string* name;
    const PyObj* view;
    std::string_view bytes;
    int64_t numel;
  };
  std::vector<Pending> pending;
  uint64_t total = 0;
  for (const auto& [k, v] : root->dict) {
    if (k->kind != PyObj::Kind::kStr) return Status::Error("state dict key is not a string");
    if (v->kind != PyObj::Kind::kTensor) return Status::Error("state dict entry " + k->s + " is not a tensor");
    if (v->storage->dtype == DType::kOther) continue;  // integer buffers such as position_ids
    // The storage key is the entry's name in the data folder: key 0 under archive/ is
    // archive/data/0. Tied weights find the same entry and are each copied in full.
    auto it = by_name.find(prefix + "data/" + v->storage->s);
    if (it == by_name.end()) return Status::Error("storage " + v->storage->s + " of " + k->s + " missing");
    Pending p{&k->s, v, file.substr(it->second->offset, it->second->size), 0};
    // The division rounds down, so an incomplete element at the end is not counted.
    const auto numel_storage = static_cast<int64_t>(p.bytes.size() / v->storage->elem_size);
    if (Status st = CheckView(*v, numel_storage, &p.numel); !st.ok()) {
      return Status::Error("tensor " + k->s + ": " + st.message());
    }
    total += static_cast<uint64_t>(p.numel);  // each at most the file's size: no wrap
    // Tested after each tensor, so total stays small enough not to overflow. A 1000-byte file may
    // yield 2000 floats; one made of 32-bit weights without sharing needs at most 250.
    if (total > kMaxFloatsPerFileByte * file.size()) {
      return Status::Error("tensors add up to more floats than the file's " + std::to_string(file.size()) +
                           " bytes can hold (" + std::to_string(total) + " by tensor " + k->s + ")");
    }
    pending.push_back(p);
  }
  tensors->reserve(pending.size());
  for (const auto& p : pending) {
    CkptTensor t;
    t.name = *p.name;
    t.shape = p.view->shape;
    GatherTensor(*p.view, p.bytes, p.numel, &t.data);
    tensors->push_back(std::move(t));
  }
  return Status::OK();
}

}  // namespace

// Parses a checkpoint already in memory. After an error tensors is empty, whether the file was
// refused or memory ran out halfway through copying.
Status ReadTorchCheckpointBytes(std::string_view file, std::vector<CkptTensor>* tensors) {
  tensors->clear();
  try {
    return ReadCheckpoint(file, tensors);
  } catch (const std::bad_alloc&) {  // the limits above make this a machine short of memory
    tensors->clear();
    return Status::Error("out of memory reading the checkpoint (" + std::to_string(file.size()) + " bytes)");
  }
}

Status ReadTorchCheckpoint(const std::string& path, std::vector<CkptTensor>* tensors) {
  std::error_code ec;
  // Directories, pipes and devices are turned away first, because the size taken below is only
  // meaningful for a regular file.
  if (!std::filesystem::is_regular_file(path, ec)) return Status::Error(path + " is not a regular file");
  // Opened at the end so that tellg gives the size; the seek below goes back to the start before
  // reading.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Status::Error("open " + path + " failed");
  const std::streamoff size = in.tellg();
  if (size < 0) return Status::Error("read " + path + " failed");
  std::string bytes;
  try {
    bytes.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return Status::Error("read " + path + " failed: out of memory for " + std::to_string(size) + " bytes");
  }
  in.seekg(0);
  // A file that has become shorter since its size was taken fails here instead of being parsed
  // with a tail of zeros.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return Status::Error("read " + path + " failed");
  }
  Status st = ReadTorchCheckpointBytes(bytes, tensors);
  if (!st.ok()) return Status::Error(path + ": " + st.message());
  return st;
}

}  // namespace tw::nlp
