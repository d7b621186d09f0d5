import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, call, list, post, setAuthLostHandler } from './client';
import { getToken, setToken } from './session';

// A token that expires in an hour (payload {"userid":10000,"usercode":"admin","exp":...}).
function token(expOffset = 3600): string {
  const b64 = (o: object) => Buffer.from(JSON.stringify(o)).toString('base64url');
  return `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ userid: 10000, usercode: 'admin', exp: Math.floor(Date.now() / 1000) + expOffset })}.sig`;
}

class MemoryStorage {
  private m = new Map<string, string>();
  getItem(k: string) {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

function envelope(code: number, status: number, msg: unknown, data: unknown = null, statusMsg: unknown = '') {
  return new Response(JSON.stringify({ code, status, statusMsg, msg, data }), {
    status: 200,
    headers: { 'Content-Type': 'application/json; charset=utf-8' },
  });
}

let fetchMock: ReturnType<typeof vi.fn>;
let lost: number[];

beforeEach(() => {
  vi.stubGlobal('localStorage', new MemoryStorage());
  fetchMock = vi.fn();
  vi.stubGlobal('fetch', fetchMock);
  lost = [];
  setAuthLostHandler((code) => lost.push(code));
  setToken(token());
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('post', () => {
  it('sends the client type, the token and a JSON body to /api/v1', async () => {
    fetchMock.mockResolvedValue(envelope(1000, 0, 'success', [1]));
    await post('/udw/list', { a: 1 });
    const [url, init] = fetchMock.mock.calls[0];
    expect(url).toBe('/api/v1/udw/list');
    expect(init.method).toBe('POST');
    expect(init.headers.XClientType).toBe('lumaweb');
    expect(init.headers.Authorization).toMatch(/^Bearer [^ ]+\.[^ ]+\.sig$/);
    expect(JSON.parse(init.body)).toEqual({ a: 1 });
  });

  it('leaves the token off public requests', async () => {
    fetchMock.mockResolvedValue(envelope(1000, 0, 'success', {}));
    await post('/land/get', undefined, { auth: false });
    expect(fetchMock.mock.calls[0][1].headers.Authorization).toBeUndefined();
  });

  it.each([
    [1100, '登录凭据已经过期'],
    [1101, '需要登录'],
  ])('code %i forgets the token and goes to the login page', async (code, msg) => {
    fetchMock.mockResolvedValue(envelope(code, 90901, msg));
    const err = await post('/kn/list').catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.code).toBe(code);
    expect(err.isAuth).toBe(true);
    expect(getToken()).toBeNull();
    expect(lost).toEqual([code]);
  });

  it('does not send a protected request without a token (or with an expired one)', async () => {
    setToken(token(-10));
    const err = await post('/kn/list').catch((e) => e);
    expect(err.code).toBe(1101);
    expect(fetchMock).not.toHaveBeenCalled();
    expect(lost).toEqual([1101]);
  });

  it('turns field messages of a failed check into one message and a field map', async () => {
    fetchMock.mockResolvedValue(envelope(1001, 90901, { enddate: 'enddate为必填字段' }));
    const err = await post('/da/dcd', {}).catch((e) => e);
    expect(err.code).toBe(1001);
    expect(err.message).toBe('enddate为必填字段');
    expect(err.fields).toEqual({ enddate: 'enddate为必填字段' });
    expect(lost).toEqual([]);
  });

  it.each([
    ['a plain error code', () => envelope(1099, 90901, '服务器内部错误'), '服务器内部错误'],
    ['an error code whose msg is a record', () => envelope(1099, 90901, { id: 3, word: 'x' }), '服务器内部错误'],
    ['a server that cannot be reached', () => Promise.reject(new TypeError('Failed to fetch')), '无法连接服务器'],
    ['an HTTP error status', () => new Response('', { status: 500 }), 'HTTP 500'],
    ['an answer that is not JSON', () => new Response('<html>', { status: 200 }), '无法识别'],
  ])('reports %s', async (_n, answer, text) => {
    fetchMock.mockImplementation(answer);
    const err = await post('/kn/list').catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.message).toContain(text);
    expect(getToken()).not.toBeNull();
  });

  it('passes an abort through unchanged', async () => {
    fetchMock.mockRejectedValue(new DOMException('aborted', 'AbortError'));
    const err = (await post('/kn/list').catch((e) => e)) as Error;
    expect(err.name).toBe('AbortError');
  });
});

describe('call and list', () => {
  it('returns data for status 0 and raises the status message otherwise', async () => {
    fetchMock.mockResolvedValueOnce(envelope(1000, 0, 'success', { id: 7 }));
    expect(await call('/udw/add', {})).toEqual({ id: 7 });
    fetchMock.mockResolvedValueOnce(envelope(1000, 10001, 'success', { id: 7 }, '其他用户正在修改数据'));
    const err = (await call('/udw/edit', {}).catch((e) => e)) as ApiError;
    expect(err.status).toBe(10001);
    expect(err.message).toBe('其他用户正在修改数据');
    expect(err.data).toEqual({ id: 7 });
  });

  it('reads "no data" and null as an empty list', async () => {
    fetchMock.mockResolvedValueOnce(envelope(1000, 90904, 'success', [], '没有数据'));
    expect(await list('/udw/list')).toEqual([]);
    fetchMock.mockResolvedValueOnce(envelope(1000, 0, 'success', null));
    expect(await list('/kn/list')).toEqual([]);
  });
});
