import { describe, expect, it } from 'vitest';
import { dotClass, lineFilled, memoryText, phaseIcon, phaseLabel, planActionText, planTotalText, softwareIcon } from './onboarding';
import { taskIcon } from './autoTasks';

describe('onboarding page decisions', () => {
  it('marks dots up to the current step and fills the lines before it', () => {
    // Current step "profile" (index 2).
    expect([0, 1, 2, 3, 4].map((i) => dotClass(i, 2))).toEqual([
      'onboarding-dot onboarding-dot--active',
      'onboarding-dot onboarding-dot--active',
      'onboarding-dot onboarding-dot--active onboarding-dot--current',
      'onboarding-dot',
      'onboarding-dot',
    ]);
    expect([1, 2, 3, 4].map((n) => lineFilled(n, 2))).toEqual([true, true, false, false]);
    expect([1, 2, 3, 4].map((n) => lineFilled(n, 0))).toEqual([false, false, false, false]);
  });

  it('labels detection rows and installer phases, unknown phases included', () => {
    expect(['installed', 'low-version', 'not-installed'].map(softwareIcon)).toEqual(['✅', '⚠️', '❌']);
    expect([memoryText(16), memoryText(0), memoryText(-1)]).toEqual(['16 GB', '检测中…', '检测中…']);
    expect(['downloading', 'done', 'error', 'unpacking'].map((p) => phaseIcon(p) + phaseLabel(p))).toEqual([
      '📥下载中…',
      '🎉完成',
      '❌出错',
      '⚙️unpacking',
    ]);
  });

  it('says what the plan will fetch before anything is downloaded', () => {
    const row = (action: string, downloadBytes: number | null) => ({ name: 'node', action, version: '22.12.0', downloadBytes });
    expect(planActionText(row('installed', null))).toBe('已安装');
    expect(planActionText(row('reuse', null))).toBe('使用本机已有版本');
    expect(planActionText(row('install', 31457280))).toBe('将下载安装（30.0 MB）');
    expect(planActionText(row('install', null))).toBe('将下载安装（大小未知）');
    expect(planTotalText({ rows: [row('installed', null), row('reuse', null)], totalDownloadBytes: 0, totalKnown: true })).toBe(
      '所有组件均已就绪，无需下载',
    );
    expect(planTotalText({ rows: [row('install', 1048576)], totalDownloadBytes: 1048576, totalKnown: true })).toBe('共需下载 1.0 MB');
    expect(planTotalText({ rows: [row('install', null)], totalDownloadBytes: 0, totalKnown: false })).toBe('下载大小未知');
    expect(
      planTotalText({ rows: [row('install', 1048576), row('install', null)], totalDownloadBytes: 1048576, totalKnown: false }),
    ).toBe('共需下载至少 1.0 MB');
  });

  it('draws the first-run task icons', () => {
    expect(['running', 'done', 'error', 'pending'].map(taskIcon)).toEqual(['⟳', '✅', '❌', '⏳']);
  });
});
