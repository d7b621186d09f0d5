// The JSON API client. Every request is a POST under /api/v1 with the client type header; the
// protected ones carry the token. A lost login (1100, 1101) sends the user to the login page,
// which brings them back afterwards.
import {
  CodeInvalidParam,
  CodeInvalidToken,
  CodeNeedLogin,
  CodeSuccess,
  StatusNoData,
  StatusOK,
  codeMessage,
} from './codes';
import { clearToken, getToken } from './session';
import type { Envelope } from './types';

export const API_BASE = '/api/v1';
export const CLIENT_TYPE = 'lumaweb';

// A failed request: a request-level code other than 1000, an operation status that the caller
// does not accept, or a transport failure (code 0).
export class ApiError extends Error {
  readonly code: number;
  readonly status: number;
  // Field messages of a request that failed its checks (code 1001).
  readonly fields?: Record<string, string>;
  readonly data?: unknown;

  constructor(message: string, code: number, status: number, fields?: Record<string, string>, data?: unknown) {
    super(message);
    this.name = 'ApiError';
    this.code = code;
    this.status = status;
    this.fields = fields;
    this.data = data;
  }

  get isAuth(): boolean {
    return this.code === CodeInvalidToken || this.code === CodeNeedLogin;
  }
}

type AuthLostHandler = (code: number) => void;

let authLost: AuthLostHandler = () => {
  if (typeof window === 'undefined') return;
  const back = window.location.pathname + window.location.search;
  window.location.assign('/login?redirect=' + encodeURIComponent(back));
};

// The application installs a handler that navigates inside the page instead of reloading.
export function setAuthLostHandler(fn: AuthLostHandler): void {
  authLost = fn;
}

export interface RequestOptions {
  // Send the token (default). A protected request without a token goes to the login page at once.
  auth?: boolean;
  signal?: AbortSignal;
}

export function requestHeaders(auth: boolean): Record<string, string> {
  const headers: Record<string, string> = {
    'Content-Type': 'application/json',
    XClientType: CLIENT_TYPE,
  };
  if (auth) {
    const token = getToken();
    if (token) headers.Authorization = 'Bearer ' + token;
  }
  return headers;
}

function loginLost(code: number): ApiError {
  clearToken();
  authLost(code);
  return new ApiError(codeMessage(code), code, 0);
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

// Turns an envelope whose code is not 1000 into an error.
export function envelopeError(env: Envelope): ApiError {
  if (env.code === CodeInvalidToken || env.code === CodeNeedLogin) return loginLost(env.code);
  // Only a failed check (1001) carries field messages; 1099 carries the request record instead.
  if (env.code === CodeInvalidParam && env.msg && typeof env.msg === 'object' && !Array.isArray(env.msg)) {
    const fields: Record<string, string> = {};
    for (const [k, v] of Object.entries(env.msg as Record<string, unknown>)) {
      if (typeof v === 'string') fields[k] = v;
    }
    const list = Object.values(fields);
    if (list.length > 0) return new ApiError(list.join(';'), env.code, env.status, fields);
  }
  return new ApiError(text(env.msg) || codeMessage(env.code), env.code, env.status);
}

// POSTs `body` and returns the envelope of an accepted request (code 1000), whatever its status.
export async function post<T>(path: string, body?: unknown, opts: RequestOptions = {}): Promise<Envelope<T>> {
  const auth = opts.auth ?? true;
  if (auth && !getToken()) throw loginLost(CodeNeedLogin);
  let res: Response;
  try {
    res = await fetch(API_BASE + path, {
      method: 'POST',
      headers: requestHeaders(auth),
      body: body === undefined ? '{}' : JSON.stringify(body),
      signal: opts.signal,
    });
  } catch (e) {
    if ((e as Error)?.name === 'AbortError') throw e;
    throw new ApiError('无法连接服务器,请检查网络或服务是否在运行', 0, 0);
  }
  if (!res.ok) throw new ApiError(`服务器错误 (HTTP ${res.status})`, 0, 0);
  // An unknown route is answered with the front end's own page.
  if ((res.headers.get('Content-Type') ?? '').includes('text/html')) throw new ApiError('服务器不支持这项功能,请升级服务端', 0, 0);
  let env: Envelope<T>;
  try {
    env = (await res.json()) as Envelope<T>;
  } catch {
    throw new ApiError('服务器的回答无法识别', 0, 0);
  }
  if (!env || typeof env !== 'object' || typeof env.code !== 'number') throw new ApiError('服务器的回答无法识别', 0, 0);
  if (env.code !== CodeSuccess) throw envelopeError(env);
  return env;
}

export interface CallOptions extends RequestOptions {
  // Statuses besides 0 that count as success (for example 90904, "no data", of an empty list).
  accept?: number[];
}

// POSTs and returns `data`; a status other than 0 (or one of `accept`) is an error that carries
// the server's message.
export async function call<T>(path: string, body?: unknown, opts: CallOptions = {}): Promise<T> {
  const env = await post<T>(path, body, opts);
  if (env.status !== StatusOK && !(opts.accept ?? []).includes(env.status)) {
    throw new ApiError(text(env.statusMsg) || '操作失败', env.code, env.status, undefined, env.data);
  }
  return env.data;
}

// A list answer: null and "no data" both mean an empty list.
export async function list<T>(path: string, body?: unknown): Promise<T[]> {
  const data = await call<T[] | null>(path, body, { accept: [StatusNoData] });
  return Array.isArray(data) ? data : [];
}

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}
