import { createContext, useContext } from 'react';
import type { User } from '../../api/types';

export interface UserState {
  user: User;
  reload: () => Promise<void>;
}

export const UserContext = createContext<UserState | null>(null);

export function useUser(): UserState {
  const v = useContext(UserContext);
  if (!v) throw new Error('useUser outside the admin layout');
  return v;
}
