import { describe, expect, it } from 'vitest';
import type { HardwareReport } from '../../src/bridge/types';
import { dialogView, diskMeter, driveName, driveTooSmall, type InstallDialogSpec } from '../../src/dashboard/location-dialog';
import { hardwareChips } from '../../src/settings/settings';
import { visible } from '../support/views';

const GB = 1024 ** 3;
const adapter = (description: string, dedicated_vram_mb: number, integrated = false) => ({ description, dedicated_vram_mb, integrated });
const report = (over: Partial<HardwareReport>): HardwareReport => ({
  probe_failed: false,
  adapters: [],
  system_ram_mb: 16384,
  any_at_risk: false,
  ...over,
});

describe('hardware readout', () => {
  it.each<[string, HardwareReport | null, string[]]>([
    ['no report', null, []],
    ['an integrated adapter', report({ adapters: [adapter('Intel(R) UHD', 128, true)] }), ['GPU Intel(R) UHD', 'System memory 16 GB']],
    [
      'dedicated adapters of 512, 1,536 and 8,192 MB',
      report({ adapters: [adapter('A', 512), adapter('B', 1536), adapter('C', 8192)], system_ram_mb: 1000 }),
      ['GPU A 512 MB VRAM', 'GPU B 2 GB VRAM', 'GPU C 8 GB VRAM', 'System memory 1000 MB'],
    ],
    ['a failed probe with memory', report({ probe_failed: true, adapters: [adapter('A', 8192)] }), ['System memory 16 GB']],
    ['nothing known', report({ probe_failed: true, system_ram_mb: undefined as unknown as number }), []],
  ])('%s', (_name, r, chips) => {
    expect(hardwareChips(r).map((c) => `${c.label} ${c.value}`)).toEqual(chips);
  });
});

const spec = (free: number | null, total: number | null, required: number | null, dir = 'D:\\Games\\Moonharbor\\Game'): InstallDialogSpec => ({
  dir,
  freeBytes: free,
  totalBytes: total,
  requiredBytes: required,
});

describe('disk meter and space rule', () => {
  it('10 of 100 GB free with 20 GB needed: full, too small, 10 GB short', () => {
    const s = spec(10 * GB, 100 * GB, 20 * GB);
    expect(diskMeter(s)).toMatchObject({ usedPct: 90, installPct: 10, state: 'too-small', remainderBytes: -10 * GB });
    expect(driveTooSmall(s)).toBe(true);
    const markup = dialogView(s).text;
    expect(markup).toContain('style="width: 90.00%"');
    expect(markup).toContain('style="width: 10.00%"');
    expect(markup).toContain('aria-label="D: — 90.0 GB in use, 20.0 GB for this install, 10.0 GB free of 100 GB"');
    expect(visible(markup)).toContain('Not enough space on this drive. Needs 10.0 GB more. Choose another install location.');
    expect(markup).toMatch(/data-action="confirm-install" disabled>Install/);
  });

  it('6 free of 100 with 2 needed is tight and still installs', () => {
    const s = spec(6 * GB, 100 * GB, 2 * GB);
    expect(diskMeter(s)).toMatchObject({ usedPct: 94, installPct: 2, state: 'tight', remainderBytes: 4 * GB });
    expect(diskMeter(spec(50 * GB, 100 * GB, 2 * GB))!.state).toBe('ok');
    expect(dialogView(s).text).not.toContain('role="alert"');
    expect(dialogView(s).text).toMatch(/data-action="confirm-install">Install/);
  });

  it('without a size or after failed queries: figures with dashes and Install enabled', () => {
    for (const s of [spec(6 * GB, 100 * GB, null), spec(null, null, null), spec(6 * GB, 0, 2 * GB)]) {
      expect(diskMeter(s)).toBeNull();
      expect(driveTooSmall(s)).toBe(false);
      expect(dialogView(s).text).toMatch(/data-action="confirm-install">Install/);
    }
    expect(visible(dialogView(spec(6 * GB, 100 * GB, null)).text)).toContain('Download size — Free space 6.0 GB');
    // Free space known to be short without a total: no meter, still refused.
    const short = spec(1 * GB, null, 2 * GB);
    expect(driveTooSmall(short)).toBe(true);
    expect(visible(dialogView(short).text)).toContain('Not enough space on this drive. Choose another install location.');
  });

  it('clamps the widths and names the drive', () => {
    expect(diskMeter(spec(120 * GB, 100 * GB, 2 * GB))).toMatchObject({ usedPct: 0, usedBytes: 0 });
    expect(diskMeter(spec(-5, 100 * GB, 2 * GB))).toMatchObject({ usedPct: 100, installPct: 0, state: 'too-small' });
    expect(driveName('C:\\Games')).toBe('C:');
    expect(driveName('\\\\nas\\games')).toBe('this drive');
    expect(driveName('/home/ada/Moonharbor/Game')).toBe('this drive');
    expect(visible(dialogView(spec(0, 0, 0, '')).text)).toContain('Install location Resolving… Change…');
  });
});
