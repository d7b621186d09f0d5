// What retrieval found and how it is set: the sources of an answer and the section they point
// to, the retrieval settings, and the retrieval test. The server's records are checked field by
// field here, so the pages can rely on their types whatever a server (or a proxy) sends.
import { call } from './client';
import { getToken } from './session';
import type { HitTestResult, RetrievalMode, RetrievalSettings, Source, SourceSection, TestHit, TestMode } from './types';

type Obj = Record<string, unknown>;

const isObj = (v: unknown): v is Obj => v !== null && typeof v === 'object' && !Array.isArray(v);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const words = (v: unknown): string[] => (Array.isArray(v) ? v.filter((w): w is string => typeof w === 'string' && w !== '') : []);
const id = (v: unknown): number | undefined => (typeof v === 'number' && Number.isInteger(v) ? v : undefined);

// The sources of a stream event: undefined when the event carries none (no `sources` array),
// else the well-formed entries in the server's order (an entry without a document id and a
// section number cannot be opened and is left out).
export function parseSources(v: unknown): Source[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const out: Source[] = [];
  for (const s of v) {
    if (!isObj(s)) continue;
    const hid = id(s.hid);
    const serialnumber = id(s.serialnumber);
    if (hid === undefined || serialnumber === undefined) continue;
    out.push({ hid, name: str(s.name), serialnumber, score: num(s.score), words: words(s.words) });
  }
  return out;
}

export function parseSourceSection(v: unknown): SourceSection {
  const d = isObj(v) ? v : {};
  const sections = (Array.isArray(d.sections) ? d.sections : [])
    .filter(isObj)
    .filter((s) => id(s.serialnumber) !== undefined)
    .map((s) => ({ serialnumber: s.serialnumber as number, sectiontxt: str(s.sectiontxt) }))
    .sort((a, b) => a.serialnumber - b.serialnumber);
  return { hid: num(d.hid), name: str(d.name), sections };
}

export function parseHitTest(v: unknown): HitTestResult {
  const d = isObj(v) ? v : {};
  const hits: TestHit[] = (Array.isArray(d.hits) ? d.hits : []).filter(isObj).map((h) => ({
    hid: num(h.hid),
    name: str(h.name),
    serialnumber: num(h.serialnumber),
    sectiontxt: str(h.sectiontxt),
    score: num(h.score),
    vectorscore: num(h.vectorscore),
    keywordscore: num(h.keywordscore),
    words: words(h.words),
  }));
  return { words: words(d.words), hits };
}

export const MODES: { value: RetrievalMode; label: string }[] = [
  { value: 'vector', label: '向量检索' },
  { value: 'hybrid', label: '混合检索(关键词 + 向量)' },
];

// The section a source points to, with its neighbours. The server opens a section it has lately
// given as a source to anyone, and any section to a signed-in user: the token goes along when
// there is one (the route is public, so a stale token is not refused and no visitor of the start
// page is sent to the login page). A source the server no longer knows is refused with a status
// and its message, thrown as an ApiError.
export async function sourceSection(hid: number, serialnumber: number): Promise<SourceSection> {
  return parseSourceSection(await call<unknown>('/chat/source', { hid, serialnumber }, { auth: getToken() !== null }));
}

export const retrievalSettings = () => call<RetrievalSettings>('/rs/detail');
export const modifyRetrievalSettings = (rs: RetrievalSettings) => call('/rs/modify', rs);

export const TEST_MODES: { value: TestMode; label: string }[] = [...MODES, { value: 'keyword', label: '仅关键词' }];

// How many hits a retrieval test shows: an answer uses the first five; more show where a section
// that was missed ranks.
export const TEST_LIMITS = [5, 10, 20, 50];

// `limit` is left out at 5 (the server's default), so the request is the plain one.
export async function hitTest(question: string, mode: TestMode, limit = 5): Promise<HitTestResult> {
  return parseHitTest(await call<unknown>('/kn/hittest', limit === 5 ? { question, mode } : { question, mode, limit }));
}
