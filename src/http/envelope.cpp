/*
 * Builds the JSON answer envelope and writes it into a request's Context. ResponseSuccess,
 * ResponseError and ResponseErrorWithMsg each fill a ResponseData and pass it to
 * WriteResponseData, which serialises what EnvelopeJson makes of it.
 */
#include "http/envelope.h"

#include <string>

#include "http/json_writer.h"

namespace tw::http {

nlohmann::ordered_json EnvelopeJson(const ResponseData& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // ordered_json keeps keys in insertion order, so the order of these assignments is the key order
  // of the envelope.
  j["code"] = static_cast<int64_t>(r.code);
  j["status"] = static_cast<int64_t>(r.status);
  j["statusMsg"] = r.status_msg;
  j["msg"] = r.msg;
  j["data"] = r.data;
  return j;
}

void WriteResponseData(Context& c, const ResponseData& r) {
  if (c.ResponseHeader("Content-Type").empty()) {
    c.SetHeader("Content-Type", "application/json; charset=utf-8");
  }
  c.SetStatus(200);
  // Write appends, so a second envelope on the same Context would follow the first in the body.
  c.Write(Marshal(EnvelopeJson(r)));
}

void ResponseSuccess(Context& c, ResStatus status, nlohmann::ordered_json data) {
  WriteResponseData(c, ResponseData{CodeSuccess, status, std::string(Msg(status)),
                                    std::string(Msg(CodeSuccess)), std::move(data)});
}

void ResponseError(Context& c, ResCode code) {
  WriteResponseData(c, ResponseData{code, StatusResCodeError, std::string(Msg(StatusResCodeError)),
                                    std::string(Msg(code)), nullptr});
}

void ResponseErrorWithMsg(Context& c, ResCode code, nlohmann::ordered_json msg) {
  WriteResponseData(c, ResponseData{code, StatusResCodeError, std::string(Msg(StatusResCodeError)),
                                    std::move(msg), nullptr});
}

}  // namespace tw::http
