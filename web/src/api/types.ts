// Records of the JSON API, as the server writes them.

export interface Envelope<T = unknown> {
  code: number;
  status: number;
  statusMsg: unknown;
  msg: unknown;
  data: T;
}

export interface Person {
  id: number;
  code: string;
  name: string;
  description?: string;
  mobile?: string;
  email?: string;
  createdate?: string;
  ts?: string;
}

export interface SystemMenu {
  id: number;
  fatherid: number;
  title: string;
  path: string;
  icon: string;
  component?: string;
}

export interface Role {
  id: number;
  name: string;
  description: string;
  systemflag: number;
  alluserflag: number;
}

export interface User {
  id: number;
  code: string;
  name: string;
  password: string;
  mobile: string;
  email: string;
  isoperator: number;
  description: string;
  gender: number;
  locked: number;
  status: number;
  systemflag: number;
  menulist: SystemMenu[] | null;
  roles: Role[] | null;
  person: Person;
  createdate: string;
  createuser: Person;
  modifydate: string;
  modifyuser: Person;
  dr: number;
  ts: string;
}

export interface LandingPageInfo {
  sysnamedisp: string;
  introtext: string;
  defaultflag: number;
  modifydate?: string;
  modifyuser?: Person;
  ts: string;
}

export interface UserDefineWord {
  id: number;
  word: string;
  freq: number;
  pos: string;
  createdate?: string;
  createuser?: Person;
  modifydate?: string;
  modifyuser?: Person;
  ts?: string;
  dr?: number;
}

export interface UserDefineStopWord {
  id: number;
  stopword: string;
  createdate?: string;
  createuser?: Person;
  modifydate?: string;
  modifyuser?: Person;
  ts?: string;
  dr?: number;
}

export interface CutPreview {
  words: string[];
  cut: string;
}

export interface KnowledgeContent {
  txtcontent: string;
  txtjsonb: string;
  datasize: number;
}

export interface Knowledge {
  id: number;
  name: string;
  description: string;
  status?: number;
  content: KnowledgeContent;
  createdate?: string;
  createuser?: Person;
  modifydate?: string;
  modifyuser?: Person;
  ts?: string;
  dr?: number;
}

export interface KnowledgeProgress {
  op: string;
  id: number;
  name: string;
  embedded: number;
  total: number;
  startedat: string;
}

export interface DsStatus {
  url: string;
  apikey: string;
  prompt: string;
  isfinish: boolean;
  maxtokens: number;
  temperature: number;
  topp: number;
  topk: number;
  modifydate?: string;
  modifyuser?: Person;
  ts: string;
}

export interface BalanceInfo {
  currency: string;
  total_balance: string;
  granted_balance: string;
  topped_up_balance: string;
}

export interface DashboardInfo {
  knnumbers: number;
  knwordsnumber: number;
  deepseekbalance: { is_available: boolean; balance_infos: BalanceInfo[] | null };
}

export interface ChatRecord {
  occyear: string;
  occmonth: string;
  occweek: string;
  occday: string;
  source: string;
  totalnumber: number;
}

export interface DataChatLog {
  startdate: string;
  enddate: string;
  records: ChatRecord[] | null;
}

export interface ChatMessage {
  role: 'user' | 'assistant' | 'system';
  content: string;
}

// One section an answer drew on (the `sources` event of /chat/qa), best first.
export interface Source {
  hid: number;
  name: string;
  serialnumber: number;
  score: number;
  // The question's words that matched the section by keyword.
  words: string[];
}

// One event of the answer stream of /chat/qa. `sources` is present only on the one event that
// carries them (asked for with "sources": true), before the answer's first piece.
export interface StreamEvent {
  content: string;
  ok: boolean;
  resStatus: number;
  sources?: Source[];
}

// A section and its neighbours (/chat/source), in their order in the document.
export interface SourceSection {
  hid: number;
  name: string;
  sections: { serialnumber: number; sectiontxt: string }[];
}

export type RetrievalMode = 'vector' | 'hybrid';
// The retrieval test also runs the keyword leg alone.
export type TestMode = RetrievalMode | 'keyword';

// The retrieval settings (/rs/detail, /rs/modify).
export interface RetrievalSettings {
  mode: RetrievalMode;
  minrelevance: number;
  noanswer: string;
  historyturns: number;
  modifydate?: string;
  modifyuser?: Person;
  ts: string;
}

// One ranked section of a retrieval test (/kn/hittest).
export interface TestHit {
  hid: number;
  name: string;
  serialnumber: number;
  sectiontxt: string;
  score: number;
  vectorscore: number;
  keywordscore: number;
  words: string[];
}

export interface HitTestResult {
  // The question as the segmenter cut it.
  words: string[];
  hits: TestHit[];
}
