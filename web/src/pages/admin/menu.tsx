import {
  AppstoreOutlined,
  BookOutlined,
  HomeOutlined,
  InfoCircleOutlined,
  SearchOutlined,
  SettingOutlined,
  TranslationOutlined,
} from '@ant-design/icons';
import type { MenuProps } from 'antd';
import type { ReactNode } from 'react';
import type { SystemMenu } from '../../api/types';

const icons: Record<string, ReactNode> = {
  Home: <HomeOutlined />,
  KnowledgeIcon: <BookOutlined />,
  NLPIcon: <TranslationOutlined />,
  Settings: <SettingOutlined />,
  Info: <InfoCircleOutlined />,
  SearchIcon: <SearchOutlined />,
};

// Pages of the front end's own that the server's menu entries do not list: each is shown to a
// user who has the entry it belongs with (`with`), placed by its id among the others.
const LOCAL_PAGES: { with: string; entry: SystemMenu }[] = [
  { with: '/private/knowledgebase', entry: { id: 31, fatherid: 0, title: '检索测试', path: '/private/hittest', icon: 'SearchIcon' } },
];

// The user's menu entries and the front end's own pages that go with them.
export function withLocalPages(list: SystemMenu[] | null): SystemMenu[] {
  const entries = list ?? [];
  const paths = new Set(entries.map((e) => e.path));
  const ids = new Set(entries.map((e) => e.id));
  const extra = LOCAL_PAGES.filter((p) => paths.has(p.with) && !paths.has(p.entry.path) && !ids.has(p.entry.id)).map((p) => p.entry);
  return extra.length > 0 ? [...entries, ...extra] : entries;
}

type Item = Required<MenuProps>['items'][number];

// The side menu from the user's menu entries: top-level entries (fatherid 0) in id order, each
// with its children. An entry whose parent the user lacks is shown at the top level.
export function menuItems(list: SystemMenu[] | null): Item[] {
  const entries = [...(list ?? [])].sort((a, b) => a.id - b.id);
  const ids = new Set(entries.map((e) => e.id));
  const children = new Map<number, SystemMenu[]>();
  for (const e of entries) {
    if (e.fatherid !== 0 && ids.has(e.fatherid)) {
      const arr = children.get(e.fatherid) ?? [];
      arr.push(e);
      children.set(e.fatherid, arr);
    }
  }
  const make = (e: SystemMenu): Item => {
    const kids = children.get(e.id);
    const icon = icons[e.icon] ?? (e.fatherid === 0 ? <AppstoreOutlined /> : undefined);
    if (kids && kids.length > 0) return { key: e.path, icon, label: e.title, children: kids.map(make) };
    return { key: e.path, icon, label: e.title };
  };
  return entries.filter((e) => e.fatherid === 0 || !ids.has(e.fatherid)).map(make);
}

// The menu entry (and its parent) that a path belongs to.
export function findEntry(list: SystemMenu[] | null, path: string): { entry?: SystemMenu; parent?: SystemMenu } {
  const entries = list ?? [];
  const entry = entries.find((e) => e.path === path);
  const parent = entry ? entries.find((e) => e.id === entry.fatherid) : undefined;
  return { entry, parent };
}

// Paths every logged-in user may open, whatever their menu.
export const ALWAYS_ALLOWED = ['/private/my/profile'];

export function allowed(list: SystemMenu[] | null, path: string): boolean {
  if (ALWAYS_ALLOWED.includes(path)) return true;
  return (list ?? []).some((e) => e.path === path);
}

// The pages of the admin area; other paths under /private get the not-found page.
export const KNOWN_PAGES = [
  '/private/dashboard',
  '/private/knowledgebase',
  '/private/hittest',
  '/private/nlp/word',
  '/private/nlp/stopword',
  '/private/options/aisetup',
  '/private/options/landingPageSetup',
  '/private/my/about',
  '/private/my/profile',
];
