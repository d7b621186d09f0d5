/*
 * Looks up the fixed message for a request code or an operation status, and translates the LLM
 * provider's HTTP status into an operation status. Both Msg overloads go through Find, which scans
 * a constant table and returns null on a miss; each overload then falls back to the message of one
 * designated row. The returned views point at string literals, so they stay valid for the whole
 * run and callers need not copy them.
 */
#include "core/result_codes.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tw {
namespace {

using CodeRow = std::pair<int64_t, std::string_view>;

// Msg(ResCode) dereferences the CodeServerBusy row without a null check, so that row must stay.
// The array size is deduced, so a new row needs no count changed.
constexpr std::array kCodeMsg = {
    CodeRow{CodeSuccess, "success"},
    CodeRow{CodeInvalidParm, "请求参数错误"},
    CodeRow{CodeServerBusy, "服务繁忙"},
    CodeRow{CodeInternalError, "服务器内部错误"},
    CodeRow{CodeInvalidToken, "登录凭据已经过期"},
    CodeRow{CodeNeedLogin, "需要登录"},
    CodeRow{CodeClientUnknown, "未知客户端"},
    CodeRow{CodeClientEmpty, "客户端类型为空"},
    CodeRow{CodeTokenDestroy, "登录凭据已经被管理员销毁"},
    CodeRow{CodeLoginOther, "登录凭据无效,用户已经在其他终端登录"},
};

// The StatusErrorUnknow row must stay for the same reason: it is the unchecked fallback of
// Msg(ResStatus). Row order is free, but if a status were listed twice the first row would win.
constexpr std::array kStatusMsg = {
    CodeRow{StatusOK, "success"},
    CodeRow{StatusOtherEdit, "其他用户正在修改数据"},
    CodeRow{StatusDataDeleted, "数据已经删除"},
    CodeRow{StatusUserNotExist, "用户不存在"},
    CodeRow{StatusInvalidPassword, "密码错误"},
    CodeRow{StatusPasswordDisaccord, "两次输入的密码不一致"},
    CodeRow{StatusUserDisabled, "用户已停用"},
    CodeRow{StatusUserLocked, "用户已经锁定"},
    CodeRow{StatusRoleNameExist, "角色名称已经存在"},
    CodeRow{StatusRoleUserExist, "角色和用户对照关系已经存在"},
    CodeRow{StatusRoleAuthExist, "该角色已经分配权限"},
    CodeRow{StatusRoleQuoted, "角色已经被引用"},
    CodeRow{StatusUserIDExist, "用户编码已经存在"},
    CodeRow{StatusUserNameExist, "用户名称已经存在"},
    CodeRow{StatusUserMobileExist, "用户手机号码已经存在"},
    CodeRow{StatusUserEmailExist, "用户电子邮件已经存在"},
    CodeRow{StatusProfileOnlySelf, "用户只能修改自己的信息"},
    CodeRow{StatusDeptCodeExist, "部门编码已经存在"},
    CodeRow{StatusDeptFatherSelf, "上级部门不能为部门自身"},
    CodeRow{StatusDeptFatherCircle, "上级部门循环"},
    CodeRow{StatusDeptLowLevelExist, "存在下级部门"},
    CodeRow{StatusDeptPersonUsed, "已经被人员档案引用"},
    CodeRow{StatusDeptNotExist, "部门不存在"},
    CodeRow{StatusFileOpenFailed, "文件打开失败"},
    CodeRow{StatusFileUploadFailed, "文件上传失败"},
    CodeRow{StatusFileGetUrlFailed, "获取文件url失败"},
    CodeRow{StatusFileNotExist, "文件不存在"},
    CodeRow{StatusKNNameExist, "知识库名称已经存在"},
    CodeRow{StatusKNEmpty, "本地知识库为空"},
    CodeRow{StatusUDWNameExist, "自定义分词已存在"},
    CodeRow{StatusUDSWNameExist, "自定义停用词已存在"},
    CodeRow{StatusAPIKeyNotExist, "没有设置deepseek API Key"},
    CodeRow{StatusAPIErr400, "deepseek格式错误"},
    CodeRow{StatusAPIErr401, "deepseek认证失败"},
    CodeRow{StatusAPIErr402, "deepseek余额不足"},
    CodeRow{StatusAPIErr422, "deepseek参数错误"},
    CodeRow{StatusAPIErr429, "deepseek请求速率达到上限"},
    CodeRow{StatusAPIErr500, "deepseek服务器故障"},
    CodeRow{StatusAPIErr503, "deepseek服务器繁忙"},
    CodeRow{StatusQaBusy, "问答繁忙,请稍后再试"},
    CodeRow{StatusQaTooLong, "问题太长,请缩短后再试"},
    CodeRow{StatusSourceGone, "来源已过期,请重新提问"},
    CodeRow{StatusUserUsed, "被用户档案引用"},
    CodeRow{StatusDeptLeaderUsed, "被部门档案引用"},
    CodeRow{StatusErrorUnknow, "不明原因错误"},
    CodeRow{StatusResCodeError, "响应错误"},
    CodeRow{StatusInternalError, "服务器内部错误"},
    CodeRow{StatusResReject, "服务器拒绝"},
    CodeRow{StatusResNoData, "没有数据"},
    CodeRow{StatusOverRecord, "记录数量超过最大允许数量"},
    CodeRow{StatusDsAPIError, "Deepseek API 错误"},
};

// A table rather than 12000 plus the HTTP status: the sum holds for these rows (429 gives 12429),
// but 404 would give 12404, which ResStatus does not define.
constexpr std::array kDsErrResStatus = {
    std::pair<int, ResStatus>{400, StatusAPIErr400}, std::pair<int, ResStatus>{401, StatusAPIErr401},
    std::pair<int, ResStatus>{402, StatusAPIErr402}, std::pair<int, ResStatus>{422, StatusAPIErr422},
    std::pair<int, ResStatus>{429, StatusAPIErr429}, std::pair<int, ResStatus>{500, StatusAPIErr500},
    std::pair<int, ResStatus>{503, StatusAPIErr503},
};

// The result points into the table passed in, so the table must outlive it; both tables here have
// static storage.
template <size_t N>
const std::string_view* Find(const std::array<CodeRow, N>& table, int64_t value) {
  auto it = std::find_if(table.begin(), table.end(), [&](const CodeRow& r) { return r.first == value; });
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

// The argument's enum type picks the table: 0 as a ResStatus is "success", while 0 as a ResCode is
// not listed and gets the busy message.
std::string_view Msg(ResCode code) {
  const std::string_view* m = Find(kCodeMsg, code);
  return m != nullptr ? *m : *Find(kCodeMsg, CodeServerBusy);
}

std::string_view Msg(ResStatus status) {
  const std::string_view* m = Find(kStatusMsg, status);
  return m != nullptr ? *m : *Find(kStatusMsg, StatusErrorUnknow);
}

ResStatus DsErrResStatus(int http_status) {
  for (const auto& [http, status] : kDsErrResStatus) {
    if (http == http_status) return status;
  }
  // Reached for any unlisted HTTP status, 200 included, so a caller should ask only after the
  // provider's answer has been judged a failure.
  return StatusDsAPIError;
}

}  // namespace tw
