// The question endpoint: POST /chat/qa answers with an event stream of answer pieces and status
// reports. A body the server cannot read is answered with an ordinary envelope instead.
// Questions ask for the sources: a server that knows them sends one event with the sections the
// answer draws on before its first piece; one that does not sends none, and nothing changes.
import { API_BASE, ApiError, envelopeError, requestHeaders } from './client';
import { parseSources } from './retrieval';
import { readJsonEvents } from './sse';
import type { ChatMessage, Envelope, StreamEvent } from './types';

export interface AskResult {
  // Number of events received; 0 means the server ended the stream without a word.
  events: number;
}

// An event as the server wrote it, its fields checked; `sources` only when it carries them.
export function streamEvent(ev: Record<string, unknown>): StreamEvent {
  const out: StreamEvent = {
    content: typeof ev.content === 'string' ? ev.content : '',
    ok: ev.ok === true,
    resStatus: typeof ev.resStatus === 'number' ? ev.resStatus : 0,
  };
  const sources = parseSources(ev.sources);
  if (sources) out.sources = sources;
  return out;
}

export async function ask(
  question: string,
  history: ChatMessage[],
  onEvent: (ev: StreamEvent) => void,
  signal?: AbortSignal,
): Promise<AskResult> {
  let res: Response;
  try {
    res = await fetch(API_BASE + '/chat/qa', {
      method: 'POST',
      headers: requestHeaders(false),
      body: JSON.stringify({ question, history, sources: true }),
      signal,
    });
  } catch (e) {
    if ((e as Error)?.name === 'AbortError') throw e;
    throw new ApiError('无法连接服务器,请检查网络或服务是否在运行', 0, 0);
  }
  if (!res.ok) throw new ApiError(`服务器错误 (HTTP ${res.status})`, 0, 0);
  const type = res.headers.get('Content-Type') ?? '';
  if (type.includes('application/json')) {
    const env = (await res.json()) as Envelope;
    throw envelopeError(env);
  }
  if (!res.body) throw new ApiError('浏览器不支持流式读取', 0, 0);
  let events = 0;
  for await (const ev of readJsonEvents<Record<string, unknown>>(res.body)) {
    events++;
    onEvent(streamEvent(ev));
  }
  return { events };
}
