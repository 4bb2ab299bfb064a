import { describe, expect, it } from 'vitest';
import { externalLinkUrl } from './links';

describe('externalLinkUrl', () => {
  it.each([
    ['_blank', 'https://platform.deepseek.com', 'https://platform.deepseek.com'],
    ['_blank', ' http://example.org/a ', 'http://example.org/a'],
    ['_blank', 'mailto:me@example.org', 'mailto:me@example.org'],
    ['_blank', 'tel:123', 'tel:123'],
    ['_self', 'https://example.org', null],
    [null, 'https://example.org', null],
    ['_blank', '/settings', null],
    ['_blank', 'javascript:alert(1)', null],
    ['_blank', 'file:///etc/passwd', null],
    ['_blank', 'HTTPS://EXAMPLE.ORG', null],
    ['_blank', null, null],
  ])('target %s href %s -> %s', (target, href, expected) => {
    expect(externalLinkUrl(target, href)).toBe(expected);
  });
});
