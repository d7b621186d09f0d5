import { call, post } from './client';
import { encryptPassword } from './crypto';
import { clearToken, setToken } from './session';
import type { User } from './types';

export async function publicKey(): Promise<string> {
  return call<string>('/auth/publickey', undefined, { auth: false });
}

// Logs in; a status other than 0 comes back as an ApiError with the server's message.
export async function login(usercode: string, password: string): Promise<void> {
  const pem = await publicKey();
  const token = await call<string>('/auth/login', { usercode, password: encryptPassword(pem, password) }, { auth: false });
  if (!token) throw new Error('登录失败:服务器没有返回登录凭据');
  setToken(token);
}

export async function logout(): Promise<void> {
  try {
    await post('/auth/logout');
  } catch {
    /* the token is forgotten either way */
  }
  clearToken();
}

export function userInfo(): Promise<User> {
  return call<User>('/user/userInfo');
}

export async function changePassword(user: User, oldPwd: string, newPwd: string, confirmPwd: string): Promise<void> {
  const pem = await publicKey();
  await call('/auth/changepwd', {
    id: user.id,
    code: user.code,
    name: user.name,
    password: encryptPassword(pem, oldPwd),
    newpwd: encryptPassword(pem, newPwd),
    confirmnewpwd: encryptPassword(pem, confirmPwd),
  });
}
