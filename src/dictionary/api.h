// The request handlers of the users' own words (udw) and stop words (udsw). Each binds the
// body, takes the current user where a row records who changed it, runs one data operation and
// answers once through the envelope.
//
// Each takes the services it uses from `s` (read-only); safe on any number of request threads
// at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dictionary/routes.h"
#include "knowledge/recut.h"
#include "core/log.h"
#include "http/binding.h"
#include "http/context.h"
#include "http/envelope.h"

namespace tw::dictionary {

// POST /api/v1/udw/...
// Add and edit refuse a word longer than nlp::kMaxWordCodePoints with 1001 and the message
// "word长度不能超过64个字符" under "word"; nothing is stored then.
void AddUDWHandler(const Services& s, http::Context& c);
void GetUDWsHandler(const Services& s, http::Context& c);
void EditUDWHandler(const Services& s, http::Context& c);
void DeleteUDWHandler(const Services& s, http::Context& c);
void DeleteUDWsHandler(const Services& s, http::Context& c);
void CheckUDWNameExistHandler(const Services& s, http::Context& c);
// The cut preview: body {"text": "..."}, data {"words": [every word as cut, stop words
// included, in order], "cut": the WordCutString of the same text}.
void CutUDWHandler(const Services& s, http::Context& c);

// POST /api/v1/udsw/...
void AddUDSWHandler(const Services& s, http::Context& c);
void GetUDSWsHandler(const Services& s, http::Context& c);
void EditUDSWHandler(const Services& s, http::Context& c);
void DeleteUDSWHandler(const Services& s, http::Context& c);
void DeleteUDSWsHandler(const Services& s, http::Context& c);
void CheckUDSWNameExistHandler(const Services& s, http::Context& c);

namespace internal {

// Binds a body that is a JSON list of records (null counts as an empty list). On failure logs
// `failure_log` at ERROR with the error, answers 1001 "请求参数错误" and returns false.
template <http::Record T>
bool BindListOrAnswer(http::Context& c, std::string_view failure_log, std::vector<T>* out) {
  std::string error;
  nlohmann::ordered_json list;
  try {
    list = nlohmann::ordered_json::parse(c.body());
  } catch (const nlohmann::ordered_json::exception& e) {
    error = e.what();
  }
  if (error.empty() && !list.is_null() && !list.is_array()) {
    error = "json: cannot unmarshal " + std::string(list.type_name()) + " into a list of " +
            std::string(T::kRecordName);
  }
  std::vector<T> records;
  for (size_t i = 0; error.empty() && list.is_array() && i < list.size(); ++i) {
    T record;
    http::BindResult r = http::BindValue(list[i], &record);
    if (!r.ok()) error = r.error;
    records.push_back(std::move(record));
  }
  if (!error.empty()) {
    log::Error(failure_log, {log::Err(error)});
    http::ResponseError(c, CodeInvalidParm);
    return false;
  }
  *out = std::move(records);
  return true;
}

// After a change that may have changed the segmenter: asks for the re-cut of the knowledge base's
// keyword rows (when main.cpp gave a re-cut service).
inline void WordsChanged(const Services& s) {
  if (s.recut != nullptr) s.recut->Request();
}

}  // namespace internal
}  // namespace tw::dictionary
