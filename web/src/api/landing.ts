import { useEffect, useState } from 'react';
import { call } from './client';
import type { LandingPageInfo } from './types';

// Shown while the landing page still has its seeded texts (defaultflag 1).
export const BUILT_IN_SLOGAN = '把组织的制度、手册与流程,变成随问随答的知识助手';
export const DEFAULT_NAME = '溪岚AI知识库';

export function getLanding(): Promise<LandingPageInfo> {
  return call<LandingPageInfo>('/land/get', undefined, { auth: false });
}

export function introOf(info: LandingPageInfo | null): string {
  if (!info) return '';
  return info.defaultflag === 1 ? BUILT_IN_SLOGAN : info.introtext;
}

export function useLanding(): { info: LandingPageInfo | null; failed: boolean } {
  const [info, setInfo] = useState<LandingPageInfo | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    getLanding()
      .then((v) => {
        if (!live) return;
        setInfo(v);
        if (v.sysnamedisp) document.title = v.sysnamedisp;
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
    };
  }, []);
  return { info, failed };
}
