// Reader of a server-sent event stream from a fetch body (EventSource cannot POST). Lines end in
// LF, CRLF or CR; "data:" lines of one event are joined by LF and the event is handed out at its
// blank line; comment lines (":" first) and other fields are skipped. Chunks may split anywhere:
// inside a line, between CR and LF, inside a UTF-8 sequence.

export async function* readEventData(body: ReadableStream<Uint8Array>): AsyncGenerator<string> {
  const reader = body.getReader();
  const decoder = new TextDecoder('utf-8');
  let pending = ''; // text after the last line end
  let afterCR = false; // the previous chunk ended in CR: a leading LF belongs to that line end
  let data: string[] = [];
  let hasData = false;

  const line = (l: string): string | null => {
    if (l === '') {
      if (!hasData) return null;
      const out = data.join('\n');
      data = [];
      hasData = false;
      return out;
    }
    if (l.startsWith(':')) return null;
    const colon = l.indexOf(':');
    const field = colon < 0 ? l : l.slice(0, colon);
    let value = colon < 0 ? '' : l.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') {
      data.push(value);
      hasData = true;
    }
    return null;
  };

  const feed = function* (text: string): Generator<string> {
    if (afterCR && text.startsWith('\n')) text = text.slice(1);
    if (text === '') return;
    afterCR = text.endsWith('\r');
    const lines = (pending + text).split(/\r\n|\r|\n/);
    pending = lines.pop() ?? '';
    for (const l of lines) {
      const ev = line(l);
      if (ev !== null) yield ev;
    }
  };

  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      yield* feed(decoder.decode(value, { stream: true }));
    }
    yield* feed(decoder.decode());
    // A last event without its blank line (the connection ended early) is still handed out.
    if (pending !== '') {
      const ev = line(pending);
      pending = '';
      if (ev !== null) yield ev;
    }
    const ev = line('');
    if (ev !== null) yield ev;
  } finally {
    reader.releaseLock();
  }
}

// Parses each event's data as a JSON object; data that is not one is skipped.
export async function* readJsonEvents<T>(body: ReadableStream<Uint8Array>): AsyncGenerator<T> {
  for await (const data of readEventData(body)) {
    let v: unknown;
    try {
      v = JSON.parse(data);
    } catch {
      continue;
    }
    if (v !== null && typeof v === 'object' && !Array.isArray(v)) yield v as T;
  }
}
