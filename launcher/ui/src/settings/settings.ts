// The settings panel: one controller per dashboard. It reads what it shows one
// command after another when it opens, saves every change at once, and puts a
// refused change back on screen.
import { launcherApi } from '../bridge/api';
import type { HardwareReport, SafeModeRhi } from '../bridge/types';
import type { ProductEntry } from '../dashboard/model';
import { html, type Markup } from '../ui/html';
import { iconSvg } from '../ui/icons';

export const SAVED_MS = 1500;

type SwitchKey = 'crash' | 'dialog' | 'telemetry';

interface SwitchInfo {
  key: SwitchKey | 'safe';
  name: string;
  action: string;
  description: string;
}

const SWITCHES: SwitchInfo[] = [
  {
    key: 'crash',
    name: 'Crash reporting',
    action: 'toggle-crash-reporting',
    description:
      "We send crash reports to help us fix problems in the launcher. Reports are cleaned of personal information before they're sent. Changes take effect the next time you start the launcher.",
  },
  {
    key: 'dialog',
    name: 'Game crash dialog',
    action: 'toggle-crash-dialog',
    description:
      "If the game crashes, a window lets you review the report and add a note before it's sent. Only applies when crash reporting is on; changes take effect the next time you play.",
  },
  {
    key: 'telemetry',
    name: 'Usage telemetry',
    action: 'toggle-telemetry-reporting',
    description:
      "We collect anonymous usage data (like when a download starts or an install finishes) to help us improve the launcher. It's tied to a random ID, not your account or email. Changes here take effect immediately.",
  },
  {
    key: 'safe',
    name: 'Safe Mode (DX11)',
    action: 'toggle-safe-mode',
    description:
      "Launches the game in a more compatible graphics mode (DirectX 11). This can fix startup crashes on some AMD graphics cards, but turns off DLSS, frame generation, and hardware ray tracing. If your PC supports DirectX 12 and the game runs fine, there's no reason to turn this on.",
  },
];

const SWITCH_BY_ACTION = new Map(SWITCHES.map((s) => [s.action, s]));

// Folder and link buttons; failures are the native side's to log.
const FOLDER_BUTTONS: Record<string, () => Promise<unknown>> = {
  'open-account': () => launcherApi.openAccount(),
  'open-install-dir': () => launcherApi.openInstallDir(),
  'open-save-games': () => launcherApi.openSaveGamesDir(),
  'open-crash-dir': () => launcherApi.openCrashDir(),
};

export interface HardwareChip {
  label: string;
  value: string;
}

function mbText(mb: number): string {
  return mb < 1024 ? `${mb} MB` : `${Math.round(mb / 1024)} GB`;
}

/** The readout's chips; none means no readout. */
export function hardwareChips(report: HardwareReport | null): HardwareChip[] {
  if (!report) return [];
  const chips: HardwareChip[] = [];
  if (!report.probe_failed) {
    for (const a of report.adapters ?? []) {
      chips.push({ label: 'GPU', value: a.integrated ? a.description : `${a.description} ${mbText(a.dedicated_vram_mb)} VRAM` });
    }
  }
  if (typeof report.system_ram_mb === 'number') chips.push({ label: 'System memory', value: mbText(report.system_ram_mb) });
  return chips;
}

function hardwareReadout(report: HardwareReport | null): Markup | null {
  const chips = hardwareChips(report);
  if (!chips.length) return null;
  return html`<div class="hardware-readout selectable">
    ${report?.any_at_risk ? html`<p class="hardware-warning" role="note">${iconSvg('triangle-alert', 14)}Your graphics card has a known startup crash in the default mode. If the game won't start, turning on Safe Mode usually fixes it.</p>` : null}
    <ul class="hardware-chips">${chips.map((c) => html`<li class="chip"><span class="chip-label">${c.label}</span>${c.value}</li>`)}</ul>
  </div>`;
}

function learnMore(paragraphs: Markup[]): Markup {
  return html`<details class="learn-more"><summary>Learn more</summary>${paragraphs.map((p) => html`<p>${p}</p>`)}</details>`;
}

const CRASH_MORE = learnMore([
  html`<strong>What we send:</strong> the launcher version, your operating system, the error and its stack trace, recent launcher logs, and what the launcher was doing when it happened.`,
  html`<strong>What we never send:</strong> your e-mail address, password or session tokens. Your user name is removed from paths.`,
  html`<strong>How reports are grouped:</strong> by a one-way hash of your e-mail, so we can tell that several crashes hit one person without knowing who.`,
  html`<strong>Where they go:</strong> to our own servers, seen only by the Moonharbor team.`,
  html`<strong>How long we keep them:</strong> reports are deleted after 30 days.`,
]);

const DIALOG_MORE = learnMore([
  html`<strong>What it is:</strong> after a game crash a small window shows what is about to be sent.`,
  html`<strong>What you type is optional:</strong> you can add a note; it is sent only when you submit.`,
  html`<strong>Note:</strong> the window is shown only while crash reporting is on.`,
]);

const TELEMETRY_MORE = learnMore([
  html`We record which launcher actions happen (a download starting, an install finishing), how long they took, and basic facts of your PC such as the graphics card and memory.`,
  html`Each event carries a random install ID and, after you sign in, a one-way hash of your e-mail.`,
  html`The data ages out after about three months and can't be deleted event by event, so turning this off stops new data from being collected.`,
]);

export interface SettingsHost {
  signedIn: boolean;
  products(): ProductEntry[];
  alive(): boolean;
}

export interface SettingsPanel {
  isOpen(): boolean;
  /** Reads what the panel shows; true when it ended open. */
  open(): Promise<boolean>;
  close(): void;
  view(): Markup;
  /** Rebuilds the panel from the kept values; text not yet saved is dropped. */
  renderInto(into: Element): void;
  /** Handles a settings action; false when the action is not one. */
  handle(action: string, target: HTMLElement): boolean;
  /** Saves launch arguments when a field loses the focus. */
  onFocusOut(event: FocusEvent): void;
}

export function createSettings(host: SettingsHost): SettingsPanel {
  let open = false;
  let opening = 0;
  let email: string | null = null;
  const switches: Record<SwitchKey, boolean | null> = { crash: null, dialog: null, telemetry: null };
  let installPath: string | null = null;
  let installExists = false;
  let launchArgs: Record<string, string> = {};
  let safeRhi: SafeModeRhi | null = null;
  let hardware: HardwareReport | null = null;
  const hideTimers = new WeakMap<Element, ReturnType<typeof setTimeout>>();
  // The web view blurs a focused field it removes; that is no save.
  let rebuilding = false;

  const getters: Record<SwitchKey, () => Promise<boolean>> = {
    crash: () => launcherApi.getCrashReportingEnabled(),
    dialog: () => launcherApi.getCrashDialogEnabled(),
    telemetry: () => launcherApi.getTelemetryReportingEnabled(),
  };
  const setters: Record<SwitchKey, (enabled: boolean) => Promise<unknown>> = {
    crash: (e) => launcherApi.setCrashReportingEnabled(e),
    dialog: (e) => launcherApi.setCrashDialogEnabled(e),
    telemetry: (e) => launcherApi.setTelemetryReportingEnabled(e),
  };

  function keptOn(key: SwitchInfo['key']): boolean {
    return key === 'safe' ? safeRhi === 'dx11' : switches[key] !== false;
  }

  async function read(): Promise<void> {
    if (host.signedIn && email === null) {
      try {
        const user = await launcherApi.currentUser();
        email = typeof user?.email === 'string' ? user.email : null;
      } catch {
        email = null;
      }
    }
    for (const key of ['crash', 'dialog', 'telemetry'] as const) {
      if (switches[key] !== null) continue;
      try {
        switches[key] = (await getters[key]()) !== false;
      } catch {
        switches[key] = true;
      }
    }
    try {
      const dir = await launcherApi.getInstallDir();
      installPath = typeof dir?.path === 'string' && dir.path ? dir.path : null;
    } catch {
      installPath = null;
    }
    try {
      installExists = (await launcherApi.installDirExists()) === true;
    } catch {
      installExists = false;
    }
    const skus = host.products().map((p) => p.sku);
    const args = await Promise.all(
      skus.map((sku) =>
        launcherApi.getLaunchArgs(sku).then(
          (a) => (typeof a === 'string' ? a : ''),
          () => '',
        ),
      ),
    );
    launchArgs = Object.fromEntries(skus.map((sku, i) => [sku, args[i] ?? '']));
    try {
      const rhi = await launcherApi.getSafeModeRhi();
      safeRhi = rhi === 'dx11' || rhi === 'vulkan' ? rhi : null;
    } catch {
      safeRhi = null;
    }
    try {
      hardware = (await launcherApi.probeGpu()) ?? null;
    } catch {
      hardware = null;
    }
  }

  function showSaved(box: Element | null): void {
    if (!box) return;
    let status = box.querySelector<HTMLElement>(':scope > .saved');
    if (!status) {
      status = document.createElement('span');
      status.className = 'saved';
      status.setAttribute('role', 'status');
      status.setAttribute('aria-live', 'polite');
      status.textContent = 'Saved';
      box.append(status);
    }
    status.hidden = false;
    const shown = status;
    clearTimeout(hideTimers.get(box));
    hideTimers.set(
      box,
      setTimeout(() => {
        shown.hidden = true;
      }, SAVED_MS),
    );
  }

  function showSwitch(input: HTMLInputElement, on: boolean): void {
    input.checked = on;
    const row = input.closest('.setting-row');
    row?.classList.toggle('on', on);
    const state = row?.querySelector('.switch-state');
    if (state) state.textContent = on ? 'Enabled' : 'Disabled';
  }

  async function toggle(info: SwitchInfo, input: HTMLInputElement): Promise<void> {
    const on = input.checked;
    showSwitch(input, on);
    try {
      if (info.key === 'safe') {
        await launcherApi.setSafeModeRhi(on ? 'dx11' : null);
        safeRhi = on ? 'dx11' : null;
      } else {
        await setters[info.key](on);
        switches[info.key] = on;
      }
    } catch {
      showSwitch(input, keptOn(info.key));
      return;
    }
    showSaved(input.closest('.switch-control'));
  }

  async function saveArgs(field: HTMLTextAreaElement): Promise<void> {
    const sku = field.dataset.sku;
    if (!sku) return;
    const text = field.value;
    if (text === (launchArgs[sku] ?? '')) return;
    try {
      await launcherApi.setLaunchArgs(sku, text);
    } catch {
      field.value = launchArgs[sku] ?? '';
      return;
    }
    launchArgs[sku] = text;
    showSaved(field.closest('.field-control'));
  }

  function switchRow(info: SwitchInfo): Markup {
    const on = keptOn(info.key);
    const extras =
      info.key === 'crash'
        ? html`${CRASH_MORE}<button type="button" class="link-button" data-action="open-crash-dir">View crash reports</button>`
        : info.key === 'dialog'
          ? DIALOG_MORE
          : info.key === 'telemetry'
            ? TELEMETRY_MORE
            : hardwareReadout(hardware);
    return html`<div class="setting-row switch-row${on ? ' on' : ''}">
      <div class="setting-text"><p class="setting-name">${info.name}</p><p class="setting-hint">${info.description}</p>${extras}</div>
      <div class="switch-control">
        <span class="switch-state">${on ? 'Enabled' : 'Disabled'}</span>
        <input type="checkbox" class="switch" role="switch" data-action="${info.action}" aria-label="${info.name}"${on ? html` checked` : null}>
      </div>
    </div>`;
  }

  function view(): Markup {
    const products = host.products();
    return html`<section class="settings-panel" aria-label="Settings">
      <header class="settings-head">
        <div><h1 class="settings-title">Settings</h1><p class="settings-eyebrow">Launcher Preferences</p></div>
        <button type="button" class="button" data-action="close-settings">${iconSvg('arrow-left', 16)}Back</button>
      </header>
      ${
        email !== null
          ? html`<section class="settings-group" aria-labelledby="settings-account">
              <h2 id="settings-account">Account</h2><p class="group-hint">You're signed in to Moonharbor.</p>
              <div class="setting-row">
                <div class="setting-text"><p class="setting-name">Signed in as</p><p class="setting-hint">View your library and connected accounts on the website.</p></div>
                <div class="field-control"><input type="text" class="field selectable" readonly value="${email}" aria-label="Signed-in email"><button type="button" class="link-button" data-action="open-account">Manage account</button></div>
              </div>
            </section>`
          : null
      }
      <section class="settings-group" aria-labelledby="settings-installation">
        <h2 id="settings-installation">Installation</h2><p class="group-hint">Where game files live.</p>
        <div class="setting-row">
          <div class="setting-text"><p class="setting-name">Install location</p><p class="setting-hint">Chosen on the Home screen before you install; it can't be changed once the game is installed.</p></div>
          <div class="field-control"><input type="text" class="field path selectable" readonly value="${installPath ?? 'Default location'}" aria-label="Install location">${
            installExists ? html`<button type="button" class="link-button" data-action="open-install-dir">Open folder</button>` : null
          }</div>
        </div>
        <div class="setting-row">
          <div class="setting-text"><p class="setting-name">Saved games</p><p class="setting-hint">Your saved progress is stored here, separate from the game files, so it survives reinstalling. If you played an older version and are running into problems, deleting the saves in this folder often clears it up (this erases your saved progress).</p></div>
          <div class="field-control"><button type="button" class="link-button" data-action="open-save-games">View saved games</button></div>
        </div>
      </section>
      ${
        products.length
          ? html`<section class="settings-group" aria-labelledby="settings-args">
              <h2 id="settings-args">Game launch arguments</h2><p class="group-hint">Extra command-line flags appended when you press Play. Saved when you click away from the field.</p>
              ${products.map(
                (p) => html`<div class="setting-row">
                  <div class="setting-text"><p class="setting-name">${p.displayName}</p><p class="setting-hint">Passed verbatim to the game executable.</p></div>
                  <div class="field-control"><textarea class="field args" rows="2" spellcheck="false" placeholder="-windowed -dx12" data-sku="${p.sku}" aria-label="${p.displayName}">${launchArgs[p.sku] ?? ''}</textarea></div>
                </div>`,
              )}
            </section>`
          : null
      }
      <section class="settings-group" aria-labelledby="settings-app">
        <h2 id="settings-app">Application</h2><p class="group-hint">Launcher behavior and privacy.</p>
        ${SWITCHES.map(switchRow)}
      </section>
    </section>`;
  }

  const ignore = () => {};

  return {
    isOpen: () => open,
    async open() {
      if (open) return true;
      const run = ++opening;
      await read();
      if (run !== opening || !host.alive()) return false;
      open = true;
      return true;
    },
    close() {
      opening++;
      open = false;
    },
    view,
    renderInto(into) {
      rebuilding = true;
      try {
        into.innerHTML = view().text;
      } finally {
        rebuilding = false;
      }
    },
    handle(action, target) {
      const info = SWITCH_BY_ACTION.get(action);
      if (info) {
        if (target instanceof HTMLInputElement) void toggle(info, target);
        return true;
      }
      const opener = FOLDER_BUTTONS[action];
      if (!opener) return false;
      opener().catch(ignore);
      return true;
    },
    onFocusOut(event) {
      const field = event.target;
      if (rebuilding || !open) return;
      if (field instanceof HTMLTextAreaElement && field.classList.contains('args')) void saveArgs(field);
    },
  };
}
