// Records and their JSON form: decoding JSON into C++ records with the "required" field check,
// and the reverse, records to JSON. The HTTP layer binds request bodies with it
// (http/binding.h); data code uses it for what it keeps as JSON (the person cache).
//
// A record describes its JSON form with a name (the top struct name in failure keys) and a
// field list, in declaration order:
//
//   struct UDWParams {
//     int32_t id = 0;
//     std::string word;
//     std::vector<int64_t> ids;
//     static constexpr std::string_view kRecordName = "UDW";
//     template <class V> static void Fields(V& v) {
//       v("id", &UDWParams::id);
//       v("word", &UDWParams::word, record::kRequired);
//       v("ids", &UDWParams::ids);
//     }
//   };
//
// Field types: bool, integers, float, double, std::string, std::vector<X>, std::optional<X>,
// nlohmann::json / ordered_json (any value), and nested records.
//
// Decoding follows Go's encoding/json: object keys match a field's JSON name exactly or, failing
// that, without regard to ASCII letter case; unknown keys are ignored; null leaves a field
// unchanged (it empties a vector and resets an optional); a value of the wrong JSON type is an
// error; integers must be written without fraction or exponent and fit the field's type.
//
// The "required" check (kRequired) fails for the zero value: "" , 0, false, a vector that was
// absent or null (an empty [] passes), an empty optional, a null json value. Nested records are
// checked field by field, elements of record vectors too; a failure is keyed by its path of
// JSON names: "UDW.word", "Outer.inner.name", "Outer.items[2].name".
//
// Thread safety: all functions are reentrant.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tw::record {

enum FieldFlag : unsigned {
  kRequired = 1u << 0,   // the "required" check
  kOmitEmpty = 1u << 1,  // ToJson leaves the key out when the value is zero
};

template <class T>
concept Record = requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
};

// One failed field check.
struct FieldFailure {
  std::string key;    // "UDW.word"
  std::string field;  // "word"
  std::string tag;    // "required"
};

// The outcome of binding.
struct BindResult {
  enum class Kind { kOk, kBadJson, kValidation };
  Kind kind = Kind::kOk;
  std::string error;                   // text for the log; empty when ok
  std::vector<FieldFailure> failures;  // kValidation only
  bool ok() const { return kind == Kind::kOk; }
};

// A JSON number holding a 32-bit float so that it prints in the float's own shortest form
// (0.7f -> 0.7, not 0.699999988079071).
double Float32Value(float f);

namespace detail {

template <class T> struct IsVector : std::false_type {};
template <class E, class A> struct IsVector<std::vector<E, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class E> struct IsOptional<std::optional<E>> : std::true_type {};
template <class T>
constexpr bool kIsJson = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;
template <class T>
constexpr bool kIsInt = std::is_integral_v<T> && !std::is_same_v<T, bool>;

using Json = nlohmann::ordered_json;

struct DecodeState {
  std::string error;                      // first error
  std::unordered_set<const void*> non_nil;  // vectors that received an array
  bool failed() const { return !error.empty(); }
};

const char* JsonKindName(const Json& j);
std::string TypeError(const Json& j, const std::string& where, std::string_view type);
bool KeyMatchesFold(std::string_view key, std::string_view name);

template <Record T> void DecodeRecord(const Json& j, T* obj, const std::string& where, DecodeState* st);

template <class M>
std::string_view TypeName() {
  if constexpr (std::is_same_v<M, bool>) return "bool";
  else if constexpr (std::is_same_v<M, int8_t>) return "int8";
  else if constexpr (std::is_same_v<M, int16_t>) return "int16";
  else if constexpr (std::is_same_v<M, int32_t>) return "int32";
  else if constexpr (std::is_same_v<M, int64_t>) return "int64";
  else if constexpr (kIsInt<M> && std::is_unsigned_v<M>) return "uint";
  else if constexpr (kIsInt<M>) return "int";
  else if constexpr (std::is_same_v<M, float>) return "float32";
  else if constexpr (std::is_same_v<M, double>) return "float64";
  else if constexpr (std::is_same_v<M, std::string>) return "string";
  else if constexpr (IsVector<M>::value) return "array";
  else if constexpr (Record<M>) return M::kRecordName;
  else return "value";
}

template <class M>
void DecodeValue(const Json& j, M* dst, const std::string& where, DecodeState* st) {
  if (st->failed()) return;
  if constexpr (kIsJson<M>) {
    *dst = M(j);
    return;
  } else if constexpr (IsOptional<M>::value) {
    if (j.is_null()) {
      dst->reset();
      return;
    }
    if (!dst->has_value()) dst->emplace();
    DecodeValue(j, &**dst, where, st);
    return;
  } else if constexpr (IsVector<M>::value) {
    if (j.is_null()) {
      dst->clear();
      st->non_nil.erase(dst);
      return;
    }
    if (!j.is_array()) {
      st->error = TypeError(j, where, "array");
      return;
    }
    M out;
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      if (j[i].is_null()) continue;
      DecodeValue(j[i], &out[i], where + "[" + std::to_string(i) + "]", st);
      if (st->failed()) return;
    }
    *dst = std::move(out);
    st->non_nil.insert(dst);
    return;
  } else {
    if (j.is_null()) return;  // null leaves the value as it was
    if constexpr (std::is_same_v<M, bool>) {
      if (!j.is_boolean()) {
        st->error = TypeError(j, where, "bool");
        return;
      }
      *dst = j.get<bool>();
    } else if constexpr (kIsInt<M>) {
      if (!j.is_number_integer()) {
        st->error = TypeError(j, where, TypeName<M>());
        return;
      }
      bool fits = false;
      if (j.is_number_unsigned()) {
        const uint64_t v = j.get<uint64_t>();
        fits = v <= static_cast<uint64_t>(std::numeric_limits<M>::max());
        if (fits) *dst = static_cast<M>(v);
      } else {
        const int64_t v = j.get<int64_t>();
        if constexpr (std::is_unsigned_v<M>) {
          fits = v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<M>::max();
        } else {
          fits = v >= std::numeric_limits<M>::min() && v <= std::numeric_limits<M>::max();
        }
        if (fits) *dst = static_cast<M>(v);
      }
      if (!fits) {
        st->error = "json: cannot unmarshal number " + j.dump() + " into field " + where +
                    " of type " + std::string(TypeName<M>());
      }
    } else if constexpr (std::is_floating_point_v<M>) {
      if (!j.is_number()) {
        st->error = TypeError(j, where, TypeName<M>());
        return;
      }
      const double v = j.get<double>();
      if constexpr (std::is_same_v<M, float>) {
        if (v > std::numeric_limits<float>::max() || v < -std::numeric_limits<float>::max()) {
          st->error = "json: cannot unmarshal number " + j.dump() + " into field " + where +
                      " of type float32";
          return;
        }
      }
      *dst = static_cast<M>(v);
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (!j.is_string()) {
        st->error = TypeError(j, where, "string");
        return;
      }
      *dst = j.get<std::string>();
    } else if constexpr (Record<M>) {
      if (!j.is_object()) {
        st->error = TypeError(j, where, M::kRecordName);
        return;
      }
      DecodeRecord(j, dst, where, st);
    } else {
      static_assert(sizeof(M) == 0, "unsupported field type");
    }
  }
}

// Collects the JSON names of a record's fields.
struct NameCollector {
  std::vector<std::string_view> names;
  template <class T, class M>
  void operator()(std::string_view name, M T::*, unsigned = 0) { names.push_back(name); }
};

template <class T>
struct FieldDecoder {
  T* obj;
  size_t target;
  const Json* value;
  const std::string* where;
  DecodeState* st;
  size_t index = 0;
  template <class M>
  void operator()(std::string_view name, M T::*member, unsigned = 0) {
    if (index++ != target) return;
    DecodeValue(*value, &(obj->*member), *where + "." + std::string(name), st);
  }
};

template <Record T>
void DecodeRecord(const Json& j, T* obj, const std::string& where, DecodeState* st) {
  NameCollector names;
  T::Fields(names);
  for (auto it = j.begin(); it != j.end() && !st->failed(); ++it) {
    const std::string& key = it.key();
    size_t found = names.names.size();
    for (size_t i = 0; i < names.names.size(); ++i) {
      if (names.names[i] == key) {
        found = i;
        break;
      }
    }
    if (found == names.names.size()) {
      for (size_t i = 0; i < names.names.size(); ++i) {
        if (KeyMatchesFold(key, names.names[i])) {
          found = i;
          break;
        }
      }
    }
    if (found == names.names.size()) continue;  // unknown keys are ignored
    FieldDecoder<T> dec{obj, found, &it.value(), &where, st};
    T::Fields(dec);
  }
}

template <class M>
bool IsZero(const M& v, const DecodeState* st) {
  if constexpr (kIsJson<M>) return v.is_null();
  else if constexpr (IsOptional<M>::value) return !v.has_value();
  else if constexpr (IsVector<M>::value) return st != nullptr ? !st->non_nil.contains(&v) : v.empty();
  else if constexpr (std::is_same_v<M, std::string>) return v.empty();
  else if constexpr (std::is_arithmetic_v<M>) return v == M{};
  else return false;  // records are never zero
}

template <Record T> void Validate(const T& obj, const std::string& ns, const DecodeState& st,
                                  std::vector<FieldFailure>* out);

template <class T>
struct FieldValidator {
  const T* obj;
  const std::string* ns;
  const DecodeState* st;
  std::vector<FieldFailure>* out;
  template <class M>
  void operator()(std::string_view name, M T::*member, unsigned flags = 0) {
    const M& v = obj->*member;
    const std::string key = *ns + "." + std::string(name);
    if ((flags & kRequired) != 0 && IsZero(v, st)) {
      out->push_back({key, std::string(name), "required"});
    }
    if constexpr (Record<M>) {
      Validate(v, key, *st, out);
    } else if constexpr (IsVector<M>::value) {
      if constexpr (Record<typename M::value_type>) {
        for (size_t i = 0; i < v.size(); ++i) Validate(v[i], key + "[" + std::to_string(i) + "]", *st, out);
      }
    }
  }
};

template <Record T>
void Validate(const T& obj, const std::string& ns, const DecodeState& st, std::vector<FieldFailure>* out) {
  FieldValidator<T> val{&obj, &ns, &st, out};
  T::Fields(val);
}

// Parses text as JSON; on failure returns false with the parser's message in *error.
bool ParseJson(std::string_view text, Json* out, std::string* error);
std::string ValidationErrorText(const std::vector<FieldFailure>& failures);

template <class M> Json ToJsonValue(const M& v);

template <class T>
struct FieldEncoder {
  const T* obj;
  Json* out;
  template <class M>
  void operator()(std::string_view name, M T::*member, unsigned flags = 0) {
    const M& v = obj->*member;
    if ((flags & kOmitEmpty) != 0 && IsZero(v, nullptr)) return;
    (*out)[std::string(name)] = ToJsonValue(v);
  }
};

template <class M>
Json ToJsonValue(const M& v) {
  if constexpr (std::is_same_v<M, Json>) return v;
  else if constexpr (std::is_same_v<M, nlohmann::json>) return Json(v);
  else if constexpr (std::is_same_v<M, std::nullptr_t>) return Json(nullptr);
  else if constexpr (IsOptional<M>::value) return v.has_value() ? ToJsonValue(*v) : Json(nullptr);
  else if constexpr (IsVector<M>::value && !std::is_same_v<M, std::vector<uint8_t>>) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(ToJsonValue(e));
    return arr;
  } else if constexpr (std::is_same_v<M, float>) return Json(Float32Value(v));
  else if constexpr (Record<M>) {
    Json obj = Json::object();
    FieldEncoder<M> enc{&v, &obj};
    M::Fields(enc);
    return obj;
  } else return Json(v);
}

}  // namespace detail

// A value as JSON for an answer: records become objects with keys in field order, floats print
// in their shortest form, vectors become arrays (empty -> []), empty optionals null.
template <class T>
nlohmann::ordered_json ToJson(const T& value) {
  return detail::ToJsonValue(value);
}

// Decodes an already parsed JSON value into *out and runs the field checks (null leaves *out as
// it is). On a JSON error *out may be partly filled.
template <Record T>
BindResult BindValue(const nlohmann::ordered_json& j, T* out) {
  BindResult r;
  detail::DecodeState st;
  const std::string top(T::kRecordName);
  if (!j.is_null()) {
    if (!j.is_object()) {
      r.kind = BindResult::Kind::kBadJson;
      r.error = detail::TypeError(j, top, T::kRecordName);
      return r;
    }
    detail::DecodeRecord(j, out, top, &st);
    if (st.failed()) {
      r.kind = BindResult::Kind::kBadJson;
      r.error = st.error;
      return r;
    }
  }
  detail::Validate(*out, top, st, &r.failures);
  if (!r.failures.empty()) {
    r.kind = BindResult::Kind::kValidation;
    r.error = detail::ValidationErrorText(r.failures);
  }
  return r;
}

// Parses text as JSON, then BindValue.
template <Record T>
BindResult BindJSON(std::string_view text, T* out) {
  BindResult r;
  detail::Json j;
  if (!detail::ParseJson(text, &j, &r.error)) {
    r.kind = BindResult::Kind::kBadJson;
    return r;
  }
  return BindValue(j, out);
}

}  // namespace tw::record
