import { describe, expect, it } from 'vitest';
import type { EntitlementDto, InstallState } from '../../src/bridge/types';
import {
  anonymousProbe,
  anonymousVerdict,
  audienceOf,
  availableChannels,
  channelOptions,
  chooseUpdateToast,
  copyDetailsText,
  exitMessage,
  isPublicChannel,
  percentDone,
  phaseForPlan,
  planVersionText,
  RateTracker,
  signedInProducts,
  targetChannel,
  withDemo,
  type DashboardPhase,
} from '../../src/dashboard/model';

const ent = (sku: string, displayName = sku, channel: string | null = null, source = 'grant'): EntitlementDto => ({
  sku,
  displayName,
  channel,
  source,
});
const install = (sku: string, channel: string, version = '1.0.0'): InstallState => ({ sku, channel, version });

describe('products', () => {
  it.each([
    ['"stable"', 'stable', true],
    ['a long-term channel', 'lts-v12', true],
    ['"lts-v" without digits', 'lts-v', false],
    ['a long-term name with a suffix', 'lts-v1x', false],
    ['the preview channel', 'beta', false],
    ['"stable" inside a longer name', 'stable2', false],
  ])('%s is public: %s', (_label, channel, expected) => {
    expect(isPublicChannel(channel)).toBe(expected);
  });

  it('keeps the first entitlement per SKU, names empty ones by SKU, and orders base, demo, then by SKU', () => {
    const { products, probeDemo } = signedInProducts(
      [ent('zeta.pack', ''), ent('moonharbor.demo', 'Demo'), ent('alpha.pack', 'Alpha'), ent('moonharbor.demo', 'Other'), ent('moonharbor.base', 'Full')],
      true,
    );
    expect(products).toEqual([
      { sku: 'moonharbor.base', displayName: 'Full' },
      { sku: 'moonharbor.demo', displayName: 'Demo' },
      { sku: 'alpha.pack', displayName: 'Alpha' },
      { sku: 'zeta.pack', displayName: 'zeta.pack' },
    ]);
    expect(probeDemo).toBe(false);
  });

  it.each([
    // entitlements, full game offered, products before the probe, probe
    ['base only, "pitch" card', [ent('moonharbor.base')], false, [], true],
    ['base only, "full-game" card', [ent('moonharbor.base')], true, ['moonharbor.base'], false],
    ['nothing, "full-game" card', [], true, [], true],
    ['demo owned, "pitch" card', [ent('moonharbor.demo')], false, ['moonharbor.demo'], false],
  ] as const)('%s', (_label, owned, offered, skus, probe) => {
    const { products, probeDemo } = signedInProducts([...owned], offered);
    expect(products.map((p) => p.sku)).toEqual(skus);
    expect(probeDemo).toBe(probe);
  });

  it('adds the demo once, in product order', () => {
    expect(withDemo([{ sku: 'moonharbor.base', displayName: 'Full' }, { sku: 'a', displayName: 'A' }]).map((p) => p.sku)).toEqual([
      'moonharbor.base',
      'moonharbor.demo',
      'a',
    ]);
    expect(withDemo([{ sku: 'moonharbor.demo', displayName: 'Mine' }])).toEqual([{ sku: 'moonharbor.demo', displayName: 'Mine' }]);
  });

  it('names backers by a patreon entitlement', () => {
    expect(audienceOf([ent('a'), ent('b', 'b', null, 'patreon')])).toBe('backer');
    expect(audienceOf([ent('a')])).toBe('member');
  });

  it.each([
    ['nothing installed', null, { channel: 'stable', unheld: null }],
    ['demo on "beta"', install('moonharbor.demo', 'beta'), { channel: 'beta', unheld: 'beta' }],
    ['demo on "stable"', install('moonharbor.demo', 'stable'), { channel: 'stable', unheld: null }],
    ['an install without SKU or channel', install('', ''), { channel: 'stable', unheld: null }],
    ['another product on "beta"', install('moonharbor.base', 'beta'), { channel: 'stable', unheld: null }],
  ])('anonymous probe: %s', (_label, state, expected) => {
    expect(anonymousProbe(state)).toEqual(expected);
  });

  it.each([
    ['same version', install('moonharbor.demo', 'stable', '1.0.0'), { version: '1.0.0', isPublic: false }, 'up_to_date'],
    ['public update', install('moonharbor.demo', 'stable', '1.0.0'), { version: '1.1.0', isPublic: true }, 'public_update'],
    ['update needing an account', install('moonharbor.demo', 'stable', '1.0.0'), { version: '1.1.0', isPublic: false }, 'locked_update'],
    ['another product', install('moonharbor.base', 'stable', '1.0.0'), { version: '9.0.0', isPublic: true }, 'up_to_date'],
  ] as const)('anonymous verdict: %s', (_label, state, summary, verdict) => {
    expect(anonymousVerdict(state, summary)).toBe(verdict);
  });
});

describe('channels', () => {
  const backer = [ent('moonharbor.demo', 'D', 'lts-v3'), ent('moonharbor.demo', 'D', 'beta'), ent('moonharbor.demo', 'D', 'internal'), ent('other', 'O', 'zzz')];

  it('offers "stable" and the non-public channels of the target, sorted, without duplicates', () => {
    expect(availableChannels([...backer, ent('moonharbor.demo', 'D', 'beta'), ent('moonharbor.demo', 'D', '')], 'moonharbor.demo')).toEqual([
      'stable',
      'beta',
      'internal',
    ]);
    expect(availableChannels(backer, null)).toEqual(['stable']);
  });

  it.each([
    ['nothing installed, beta available', ['stable', 'beta'], null, null, 'beta'],
    ['nothing installed, stable only', ['stable'], null, null, 'stable'],
    ['installed on beta, still entitled', ['stable', 'beta'], null, install('moonharbor.demo', 'beta'), 'beta'],
    ['installed on beta, no longer entitled', ['stable'], null, install('moonharbor.demo', 'beta'), 'stable'],
    ['installed stable, beta available', ['stable', 'beta'], null, install('moonharbor.demo', 'stable'), 'stable'],
    ['selection wins over the install', ['stable', 'beta'], 'stable', install('moonharbor.demo', 'beta'), 'stable'],
    ['install of another product is not the target', ['stable', 'beta'], null, install('other', 'stable'), 'beta'],
  ] as const)('target channel: %s', (_label, available, selected, state, expected) => {
    expect(targetChannel([...available], selected, state, 'moonharbor.demo')).toBe(expected);
  });

  it.each([
    ['a member', ['stable'], null, [['stable', false], ['beta', true]]],
    ['a backer', ['stable', 'beta'], null, [['stable', false], ['beta', false]]],
    ['anonymous on an unheld "internal"', ['stable'], 'internal', [['stable', false], ['beta', true], ['internal', true]]],
  ] as const)('switch options for %s', (_label, available, installed, expected) => {
    expect(channelOptions([...available], installed).map((o) => [o.channel, o.locked])).toEqual(expected);
  });
});

describe('plans', () => {
  const demo = 'moonharbor.demo';
  it.each([
    ['up to date, installed', { kind: 'up_to_date', version: '1.0.0' }, install(demo, 'stable'), 'up_to_date'],
    ['up to date, nothing installed', { kind: 'up_to_date', version: '2.0.0' }, null, 'up_to_date'],
    ['clean install, nothing installed', { kind: 'clean_install', target_version: '1.0.0' }, null, 'not_installed'],
    ['delta for the target', { kind: 'delta_apply', target_version: '1.1.0' }, install(demo, 'stable'), 'update_available'],
    ['clean install over an install without SKU', { kind: 'clean_install', target_version: '1.1.0' }, install('', 'stable'), 'update_available'],
    ['install of another product', { kind: 'clean_install', target_version: '1.1.0' }, install('other', 'stable'), 'not_installed'],
  ] as const)('%s', (_label, plan, state, kind) => {
    expect(phaseForPlan(plan, state, demo, 'beta').kind).toBe(kind);
  });

  it('makes up an install record when nothing is installed but the plan says current', () => {
    const phase = phaseForPlan({ kind: 'up_to_date', version: '2.0.0' }, null, demo, 'beta');
    expect(phase).toMatchObject({ kind: 'up_to_date', state: { version: '2.0.0', sku: demo, channel: 'beta', manifest_sha256: '' }, offline: false });
  });

  it.each([
    [{ kind: 'clean_install', target_version: '1.2' }, '1.2'],
    [{ kind: 'delta_apply', target_version: '1.3' }, '1.3'],
    [{ kind: 'up_to_date', version: '1.4' }, '1.4'],
    [{ kind: 'needs_launcher_update', required: '0.20.0', current: '0.16.6' }, 'requires launcher 0.20.0'],
  ])('version text of %o', (plan, text) => {
    expect(planVersionText(plan)).toBe(text);
  });
});

describe('update toast', () => {
  const update: DashboardPhase = {
    kind: 'update_available',
    state: install('moonharbor.demo', 'stable'),
    plan: { kind: 'delta_apply', target_version: '1.1.0' },
  };
  const idle: DashboardPhase = { kind: 'no_entitlement' };
  it.each([
    ['forced update, even when a launcher update is pending', { kind: 'needs_launcher_update', required: '0.20', current: '0.16' }, '0.19', null, false, 'forced:0.20'],
    ['launcher update over a game update', update, '0.17.0', null, false, 'launcher:0.17.0'],
    ['dismissed launcher update hides the game one too', update, '0.17.0', 'launcher:0.17.0', false, null],
    ['no launcher toast while its dialog is open', idle, '0.17.0', null, true, null],
    ['game update', update, null, null, false, 'game:1.1.0'],
    ['dismissed game update', update, null, 'game:1.1.0', false, null],
    ['an older dismissal does not hide a new game update', update, null, 'game:1.0.9', false, 'game:1.1.0'],
    ['nothing to tell', idle, null, null, false, null],
  ] as const)('%s', (_label, phase, pending, dismissed, dialogOpen, key) => {
    expect(chooseUpdateToast(phase as DashboardPhase, pending, dismissed, dialogOpen)?.key ?? null).toBe(key);
  });

  it('words each toast', () => {
    expect(chooseUpdateToast({ kind: 'needs_launcher_update', required: '0.20', current: '0.16' }, null, null, false)).toEqual({
      key: 'forced:0.20',
      title: 'Launcher update required',
      message: 'This release needs launcher 0.20.',
      button: 'Update launcher',
      action: 'update-launcher',
      dismissible: false,
    });
    expect(chooseUpdateToast(idle, '0.17.0', null, false)).toMatchObject({
      title: 'Launcher update available',
      message: 'Launcher 0.17.0 is ready.',
      button: 'Update now',
      action: 'prompt-launcher-update',
      dismissible: true,
    });
    expect(chooseUpdateToast(update, null, null, false)).toMatchObject({
      title: 'Update available',
      message: 'Version 1.1.0 is ready to install.',
      action: 'install',
      dismissible: true,
    });
  });
});

describe('RateTracker', () => {
  const tracker = (times: number[]) => {
    let i = 0;
    return new RateTracker(() => times[i++]!);
  };

  it('gives no rate on the first sample, then smooths the rate and counts the time left', () => {
    const t = tracker([0, 1000, 2000, 3000]);
    expect(t.sample(0, 10_000)).toEqual({ bytesPerSec: 0, etaSeconds: null });
    expect(t.sample(1000, 10_000)).toEqual({ bytesPerSec: 1000, etaSeconds: 9 });
    // 0.3 × 2000 + 0.7 × 1000
    expect(t.sample(3000, 10_000)).toEqual({ bytesPerSec: 1300, etaSeconds: 7000 / 1300 });
    // Unchanged bytes keep the rate; the time left follows the remaining bytes.
    expect(t.sample(3000, 10_000)).toEqual({ bytesPerSec: 1300, etaSeconds: 7000 / 1300 });
  });

  it('ignores counters going back and samples at the same instant', () => {
    const t = tracker([0, 1000, 1000, 2000, 3000]);
    t.sample(5000, 10_000);
    expect(t.sample(6000, 10_000).bytesPerSec).toBe(1000);
    expect(t.sample(9000, 10_000).bytesPerSec).toBe(1000);
    expect(t.sample(2000, 10_000)).toEqual({ bytesPerSec: 1000, etaSeconds: 8 });
    // The sample that went back is the new base.
    expect(t.sample(4000, 10_000).bytesPerSec).toBe(0.3 * 2000 + 0.7 * 1000);
  });

  it('has nothing left with a total of 0', () => {
    const t = tracker([0, 1000]);
    t.sample(0, 0);
    expect(t.sample(500, 0)).toEqual({ bytesPerSec: 500, etaSeconds: 0 });
  });

  it.each([
    [1_048_576, 157_286_400, 0],
    [157_286_400, 157_286_400, 100],
    [78_643_200, 157_286_400, 50],
    [5, 0, 0],
  ])('%d of %d is %d %%', (done, total, pct) => {
    expect(percentDone(done, total)).toBe(pct);
  });
});

describe('texts', () => {
  it('words an unclean exit, with "unknown" for a missing code', () => {
    expect(exitMessage(3)).toBe(
      'Moonharbor exited unexpectedly (exit code 3). If this keeps happening, try Verify & repair install.',
    );
    expect(exitMessage(null)).toContain('(exit code unknown)');
  });

  it('copies the details with the log folder', () => {
    expect(copyDetailsText('Boom.')).toBe(
      'Moonharbor launcher error:\nBoom.\n\nMore detail is in the logs (Help → View logs folder, or ~/.local/share/Moonharbor/Logs).',
    );
  });
});
