// The access token of the logged-in user, kept in localStorage so that it survives reloads and
// is shared by the tabs of one browser. A token past its expiry counts as absent.

const TOKEN_KEY = 'tidewell.token';

interface Claims {
  userid?: number;
  usercode?: string;
  exp?: number;
}

export function decodeClaims(token: string): Claims | null {
  const parts = token.split('.');
  if (parts.length !== 3) return null;
  try {
    const b64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
    const padded = b64 + '='.repeat((4 - (b64.length % 4)) % 4);
    const bin = atob(padded);
    const bytes = Uint8Array.from(bin, (ch) => ch.charCodeAt(0));
    return JSON.parse(new TextDecoder().decode(bytes)) as Claims;
  } catch {
    return null;
  }
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function getToken(nowSeconds = Date.now() / 1000): string | null {
  const token = storage()?.getItem(TOKEN_KEY) ?? null;
  if (!token) return null;
  const claims = decodeClaims(token);
  if (claims?.exp !== undefined && claims.exp < nowSeconds) {
    clearToken();
    return null;
  }
  return token;
}

export function setToken(token: string): void {
  storage()?.setItem(TOKEN_KEY, token);
}

export function clearToken(): void {
  storage()?.removeItem(TOKEN_KEY);
}

export function currentUserCode(): string {
  const token = getToken();
  return (token && decodeClaims(token)?.usercode) || '';
}
