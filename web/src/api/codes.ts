// Result codes the front end reacts to.

export const CodeSuccess = 1000;
export const CodeInvalidParam = 1001;
export const CodeInternalError = 1099;
export const CodeInvalidToken = 1100;
export const CodeNeedLogin = 1101;

export const StatusOK = 0;
export const StatusOtherEdit = 10001;
export const StatusKNEmpty = 11301;
export const StatusAPIKeyNotExist = 12300;
export const StatusNoData = 90904;
export const StatusDsAPIError = 90915;

// Shown when the server's own message is missing.
const codeText: Record<number, string> = {
  1001: '请求参数错误',
  1098: '服务繁忙',
  1099: '服务器内部错误',
  1100: '登录凭据已经过期',
  1101: '需要登录',
  1102: '未知客户端',
  1103: '客户端类型为空',
};

export function codeMessage(code: number): string {
  return codeText[code] ?? '服务繁忙';
}

// Provider failures that the start page explains beyond the server's short message.
export function providerHint(status: number): string | undefined {
  switch (status) {
    case 12300:
      return '管理员尚未填写大模型的 API Key,请登录后在「设置 → AI设置」中填写。';
    case 11301:
      return '知识库中还没有文档,本次回答不参考本地知识。';
    case 12401:
      return 'API Key 无效或已失效,请管理员在「AI设置」中检查。';
    case 12402:
      return '大模型服务的账户余额不足,请管理员充值。';
    case 12429:
      return '提问过于频繁,请稍后再试。';
    case 12500:
    case 12503:
      return '大模型服务暂时不可用,请稍后再试。';
    case 90915:
      return '无法连接大模型服务,请检查服务地址和网络。';
    default:
      return undefined;
  }
}
