// The install location dialog shown before a first install: where the game
// goes, the room the download needs against that drive's free space, and a way
// to pick another folder. "Install" hands over to the install flow.
import { launcherApi } from '../bridge/api';
import { sizeText } from '../text/errors';
import { html, type Markup } from '../ui/html';
import { iconSvg } from '../ui/icons';

export interface InstallDialogSpec {
  dir: string;
  freeBytes: number | null;
  totalBytes: number | null;
  requiredBytes: number | null;
}

export interface DiskMeter {
  usedBytes: number;
  usedPct: number;
  installPct: number;
  remainderBytes: number;
  state: 'ok' | 'tight' | 'too-small';
  freeBytes: number;
  totalBytes: number;
  requiredBytes: number;
}

const TIGHT_FACTOR = 0.05;

function clamp(value: number, low: number, high: number): number {
  if (!Number.isFinite(value)) return low;
  return Math.min(high, Math.max(low, value));
}

export function diskMeter(spec: InstallDialogSpec): DiskMeter | null {
  const { freeBytes: free, totalBytes: total, requiredBytes: required } = spec;
  if (free === null || total === null || required === null || !(total > 0) || !(required > 0)) return null;
  const usedBytes = Math.max(0, total - free);
  const usedPct = clamp((usedBytes / total) * 100, 0, 100);
  const tooSmall = required > free;
  const installPct = clamp(((tooSmall ? free : required) / total) * 100, 0, 100 - usedPct);
  const remainderBytes = free - required;
  const state = tooSmall ? 'too-small' : remainderBytes < total * TIGHT_FACTOR ? 'tight' : 'ok';
  return { usedBytes, usedPct, installPct, remainderBytes, state, freeBytes: free, totalBytes: total, requiredBytes: required };
}

/** The space rule, independent of the meter: known sizes say the drive is short. */
export function driveTooSmall(spec: InstallDialogSpec): boolean {
  const { freeBytes: free, requiredBytes: required } = spec;
  return free !== null && required !== null && required > 0 && free < required;
}

/** The folder's drive letter with its colon, or "this drive" for any other path. */
export function driveName(dir: string): string {
  return /^[A-Za-z]:/.test(dir) ? dir.slice(0, 2) : 'this drive';
}

export function dialogView(spec: InstallDialogSpec): Markup {
  const meter = diskMeter(spec);
  const tooSmall = driveTooSmall(spec);
  const figures = meter
    ? html`<div class="disk-meter ${meter.state}" role="img" aria-label="${driveName(spec.dir)} — ${sizeText(meter.usedBytes)} in use, ${sizeText(meter.requiredBytes)} for this install, ${sizeText(meter.freeBytes)} free of ${sizeText(meter.totalBytes)}">
          <div class="disk-bar"><span class="disk-used" style="width: ${meter.usedPct.toFixed(2)}%"></span><span class="disk-install" style="width: ${meter.installPct.toFixed(2)}%"></span></div>
        </div>
        <dl class="disk-legend">
          <div class="used"><dt>In use</dt><dd>${sizeText(meter.usedBytes)}</dd></div>
          <div class="install"><dt>This install</dt><dd>${sizeText(meter.requiredBytes)}</dd></div>
          <div class="free"><dt>Free</dt><dd>${sizeText(meter.freeBytes)}</dd></div>
        </dl>`
    : html`<dl class="disk-figures">
        <div><dt>Download size</dt><dd>${spec.requiredBytes !== null ? sizeText(spec.requiredBytes) : '—'}</dd></div>
        <div${tooSmall ? html` class="short"` : null}><dt>Free space</dt><dd>${spec.freeBytes !== null ? sizeText(spec.freeBytes) : '—'}</dd></div>
      </dl>`;
  return html`<div class="modal-backdrop" data-action="backdrop"><div class="modal install-modal" role="dialog" aria-modal="true" aria-labelledby="install-modal-title">
    <button type="button" class="modal-close" data-action="close-install-modal" title="Close" aria-label="Close">${iconSvg('x', 16)}</button>
    <h2 id="install-modal-title">Install Moonharbor</h2>
    <p class="panel-label">Install location</p>
    <div class="location-row">${
      spec.dir
        ? html`<span class="location-path selectable" title="${spec.dir}">${spec.dir}</span>`
        : html`<span class="location-path resolving">Resolving…</span>`
    }<button type="button" class="button small" data-action="modal-choose-location">Change…</button></div>
    ${figures}
    ${
      tooSmall
        ? html`<p class="space-alert" role="alert">Not enough space on this drive.${meter ? ` Needs ${sizeText(-meter.remainderBytes)} more.` : ''} Choose another install location.</p>`
        : null
    }
    <div class="card-buttons"><button type="button" class="button" data-action="close-install-modal">Cancel</button><button type="button" class="button primary" data-action="confirm-install"${tooSmall ? html` disabled` : null}>Install</button></div>
  </div></div>`;
}

export interface LocationDialogHost {
  targetSku(): string | null;
  targetChannel(): string;
  render(): void;
  generalFailure(error: unknown): Promise<void>;
  startInstall(): Promise<boolean>;
}

export interface LocationDialog {
  readonly spec: InstallDialogSpec | null;
  isOpen(): boolean;
  open(): void;
  confirm(): void;
  close(): void;
  chooseLocation(): Promise<void>;
  view(): Markup | null;
}

const orNone = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

async function driveSpace(dir: string): Promise<{ free: number | null; total: number | null }> {
  const [free, total] = await Promise.all([
    launcherApi.diskFreeBytes(dir).then(orNone, () => null),
    launcherApi.diskTotalBytes(dir).then(orNone, () => null),
  ]);
  return { free, total };
}

export function createLocationDialog(host: LocationDialogHost): LocationDialog {
  let spec: InstallDialogSpec | null = null;
  // Each opening is its own session; answers of an earlier one are dropped.
  let session = 0;
  // Counts the folders picked with "Change…". The native side has saved a
  // pick by the time it lands, so what was asked about the folder before it
  // (the first folder, or an earlier pick's drive) no longer holds.
  let picks = 0;

  async function resolve(run: number, sku: string, channel: string): Promise<void> {
    const asked = picks;
    const [info, size] = await Promise.all([
      launcherApi.getInstallDir().catch(() => null),
      launcherApi.downloadSizeBytes(sku, channel).catch(() => 0),
    ]);
    if (run !== session || !spec) return;
    const dir = typeof info?.path === 'string' ? info.path : '';
    const space = dir && asked === picks ? await driveSpace(dir) : { free: null, total: null };
    if (run !== session || !spec) return;
    const required = typeof size === 'number' && size > 0 ? size : null;
    // The download size does not depend on the folder and still counts.
    spec =
      asked === picks
        ? { dir, freeBytes: space.free, totalBytes: space.total, requiredBytes: required }
        : { ...spec, requiredBytes: required };
    host.render();
  }

  const dialog: LocationDialog = {
    get spec() {
      return spec;
    },
    isOpen: () => spec !== null,
    open() {
      const sku = host.targetSku();
      if (sku === null) return;
      const run = ++session;
      spec = { dir: '', freeBytes: null, totalBytes: null, requiredBytes: null };
      host.render();
      void resolve(run, sku, host.targetChannel());
    },
    confirm() {
      if (!spec) return;
      dialog.close();
      host.render();
      void host.startInstall();
    },
    close() {
      session++;
      spec = null;
    },
    async chooseLocation() {
      if (!spec) return;
      const run = session;
      let chosen: string | null;
      try {
        chosen = await launcherApi.chooseInstallDir();
      } catch (error) {
        if (run !== session) return;
        dialog.close();
        host.render();
        await host.generalFailure(error);
        return;
      }
      if (typeof chosen !== 'string' || run !== session || !spec) return;
      const pick = ++picks;
      const space = await driveSpace(chosen);
      if (run !== session || !spec || pick !== picks) return;
      spec = { ...spec, dir: chosen, freeBytes: space.free, totalBytes: space.total };
      host.render();
    },
    view: () => (spec ? dialogView(spec) : null),
  };
  return dialog;
}
