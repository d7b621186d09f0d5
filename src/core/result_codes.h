// Result codes of the JSON API: the request-level `ResCode`, the operation-level `ResStatus`,
// their fixed messages, and the map from the LLM provider's HTTP status to a `ResStatus`. Data
// operations of every layer return these; the header depends on nothing of the project.
//
// The tables are constant data built before main runs; every function here is safe to call
// from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tw {

// Result of the request as a whole (envelope key `code`). Any int64 value can be held; values
// outside the table answer the message of CodeServerBusy.
enum ResCode : int64_t {
  CodeSuccess = 1000,
  CodeInvalidParm = 1001,
  CodeServerBusy = 1098,
  CodeInternalError = 1099,
  CodeInvalidToken = 1100,
  CodeNeedLogin = 1101,
  CodeClientUnknown = 1102,
  CodeClientEmpty = 1103,
  CodeTokenDestroy = 1104,
  CodeLoginOther = 1105,
};

// Result of the data operation (envelope key `status`). Values outside the table answer the
// message of StatusErrorUnknow.
enum ResStatus : int64_t {
  StatusOK = 0,
  StatusOtherEdit = 10001,
  StatusDataDeleted = 10002,
  StatusUserNotExist = 10100,
  StatusInvalidPassword = 10101,
  StatusPasswordDisaccord = 10102,
  StatusUserDisabled = 10103,
  StatusUserLocked = 10104,
  StatusRoleNameExist = 10200,
  StatusRoleUserExist = 10201,
  StatusRoleAuthExist = 10202,
  StatusRoleQuoted = 10203,
  StatusUserIDExist = 10300,
  StatusUserNameExist = 10301,
  StatusUserMobileExist = 10302,
  StatusUserEmailExist = 10303,
  StatusProfileOnlySelf = 10304,
  StatusDeptCodeExist = 10400,
  StatusDeptFatherSelf = 10401,
  StatusDeptFatherCircle = 10402,
  StatusDeptLowLevelExist = 10403,
  StatusDeptPersonUsed = 10404,
  StatusDeptNotExist = 10405,
  StatusFileOpenFailed = 11200,
  StatusFileUploadFailed = 11201,
  StatusFileGetUrlFailed = 11202,
  StatusFileNotExist = 11203,
  StatusKNNameExist = 11300,
  StatusKNEmpty = 11301,
  StatusUDWNameExist = 12100,
  StatusUDSWNameExist = 12200,
  StatusAPIKeyNotExist = 12300,
  StatusAPIErr400 = 12400,
  StatusAPIErr401 = 12401,
  StatusAPIErr402 = 12402,
  StatusAPIErr422 = 12422,
  StatusAPIErr429 = 12429,
  StatusAPIErr500 = 12500,
  StatusAPIErr503 = 12503,
  // Question admission (our own, beyond the provider's table): too many questions in flight or
  // from one address, and a question over the length limit.
  StatusQaBusy = 12600,
  StatusQaTooLong = 12601,
  // A source asked for by a caller without a token that this server has not given lately.
  StatusSourceGone = 12602,
  StatusUserUsed = 80007,
  StatusDeptLeaderUsed = 80008,
  StatusErrorUnknow = 90900,
  StatusResCodeError = 90901,
  StatusInternalError = 90902,
  StatusResReject = 90903,
  StatusResNoData = 90904,
  StatusOverRecord = 90905,
  StatusDsAPIError = 90915,
};

// The code's message; "服务繁忙" (the message of 1098) for a code not in the table.
std::string_view Msg(ResCode code);
// The status's message; "不明原因错误" (the message of 90900) for a status not in the table.
std::string_view Msg(ResStatus status);

// The ResStatus for an HTTP status answered by the LLM provider (400 -> 12400, ...);
// StatusDsAPIError for a status the provider table does not hold.
ResStatus DsErrResStatus(int http_status);

}  // namespace tw
