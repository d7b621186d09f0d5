import { call, list } from './client';
import type { Knowledge, KnowledgeProgress } from './types';

export const listKnowledge = () => list<Knowledge>('/kn/list');
export const knowledgeDetail = (id: number) => call<Knowledge>('/kn/detail', { id });
export const addKnowledge = (k: Partial<Knowledge>) => call<Knowledge>('/kn/add', k);
export const editKnowledge = (k: Partial<Knowledge>) => call<Knowledge>('/kn/edit', k);
export const deleteKnowledge = (k: Knowledge) => call<Knowledge>('/kn/del', { id: k.id, ts: k.ts });
export const checkKnowledgeName = (name: string, id: number) => call('/kn/checkname', { name, id });
export const knowledgeProgress = () => list<KnowledgeProgress>('/kn/progress');
// The largest request body /kn/add and /kn/edit take, in bytes.
export const knowledgeLimits = () => call<{ maxbody: number }>('/kn/limits');
