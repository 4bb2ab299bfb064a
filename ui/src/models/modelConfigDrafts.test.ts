import { describe, expect, it } from 'vitest';
import { followedDrafts } from './ModelConfigView';

const row = (apiKey: string, apiEndpoint = 'https://api.deepseek.com', model = 'deepseek-chat') => ({
  apiKey,
  apiEndpoint,
  model,
});

describe('model page fields and changes made elsewhere', () => {
  it('follow a key changed on the settings page where the user has not typed', () => {
    const before = { deepseek: row('sk-old'), qwen: row('', 'https://q', 'qwen-plus') };
    const next = { deepseek: row(''), qwen: row('', 'https://q', 'qwen-plus') };
    expect(followedDrafts(before, before, next)).toEqual(next);
  });

  it('keep what the user typed over the shown value', () => {
    const before = { deepseek: row('sk-old') };
    const typed = { deepseek: row('sk-typed', 'https://mine') };
    const next = { deepseek: row('', 'https://api.deepseek.com', 'deepseek-reasoner') };
    expect(followedDrafts(typed, before, next)).toEqual({ deepseek: row('sk-typed', 'https://mine', 'deepseek-reasoner') });
  });

  it('add a provider that appears later', () => {
    const before = { deepseek: row('k') };
    const next = { deepseek: row('k'), openai: row('', 'https://o', 'gpt-4o-mini') };
    expect(followedDrafts(before, before, next).openai).toEqual(next.openai);
  });
});
