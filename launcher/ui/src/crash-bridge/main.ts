// The crash-report bridge's page script. Native code adds it to the web view
// only while its crash-report client runs, ahead of the page's own scripts, and
// starts it with the client's release and environment. It reports each uncaught
// error and unhandled rejection as one error event through "plugin:sentry|envelope",
// and records breadcrumbs (console warnings and errors, changes of the shell's
// view, button clicks) for its events and, through "plugin:sentry|breadcrumb",
// for the launcher's own. The page's reports to the launcher log are its own and
// are left alone.
import { BreadcrumbRing, type Breadcrumb, type BreadcrumbLevel } from './breadcrumbs';
import { errorEvent, eventId, exceptionOf, fittedEnvelope, type BridgeConfig, type Thrown } from './event';
import { buttonLabel, clickedButton, consoleMessage, labelSourceOf, viewName } from './page';

interface Ipc {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
}

export function start(config: BridgeConfig): void {
  const ipc = (window as unknown as { __CORVANTIS_IPC__?: Ipc }).__CORVANTIS_IPC__;
  if (!ipc) return;
  const crumbs = new BreadcrumbRing();
  const origin = `${location.protocol}//${location.host}`;
  // Reporting must never raise a report of its own.
  let busy = false;
  const guarded = (fn: () => void) => {
    if (busy) return;
    busy = true;
    try {
      fn();
    } catch {
      // Nothing left to tell.
    } finally {
      busy = false;
    }
  };
  const send = (name: string, args: Record<string, unknown>) => {
    ipc.invoke(name, args).catch(() => {});
  };

  const record = (category: string, type: string, level: BreadcrumbLevel, message?: string, data?: Record<string, string>) => {
    const crumb: Breadcrumb = { timestamp: new Date().toISOString(), type, category, level };
    if (message !== undefined) crumb.message = message;
    if (data !== undefined) crumb.data = data;
    crumbs.add(crumb);
    send('plugin:sentry|breadcrumb', { breadcrumb: crumb });
  };

  const report = (value: unknown, fallbackType: string, where?: Thrown) => {
    const exception = exceptionOf(value, fallbackType, origin, where);
    const now = new Date();
    const event = errorEvent(exception, config, crumbs.values(), eventId((b) => crypto.getRandomValues(b)), now);
    send('plugin:sentry|envelope', { envelope: fittedEnvelope(event, now) });
  };

  window.addEventListener('error', (e: ErrorEvent) => {
    guarded(() =>
      report(e.error, 'Error', { message: e.message, filename: e.filename, lineno: e.lineno, colno: e.colno }),
    );
  });
  window.addEventListener('unhandledrejection', (e: PromiseRejectionEvent) => {
    guarded(() => report(e.reason, 'UnhandledRejection'));
  });

  for (const [method, level] of [
    ['warn', 'warning'],
    ['error', 'error'],
  ] as const) {
    const original = console[method];
    console[method] = function (this: Console, ...args: unknown[]) {
      guarded(() => record('console', 'default', level, consoleMessage(args)));
      return original.apply(this, args);
    };
  }

  document.addEventListener(
    'click',
    (e) => {
      guarded(() => {
        const button = clickedButton(e.target);
        if (button) record('ui.click', 'user', 'info', buttonLabel(labelSourceOf(button)));
      });
    },
    true,
  );

  // The shell marks the sidebar item of its current view; every render of the
  // sidebar is looked at, and a different view becomes one breadcrumb.
  let view: string | null = null;
  const lookAtView = () =>
    guarded(() => {
      const current = viewName(document.querySelector('#sidebar [aria-current="page"]')?.getAttribute('data-id'));
      if (current === null || current === view) return;
      const data: Record<string, string> = { to: current };
      if (view !== null) data.from = view;
      view = current;
      record('navigation', 'navigation', 'info', undefined, data);
    });
  const watchSidebar = () => {
    const sidebar = document.getElementById('sidebar');
    if (!sidebar) return;
    new MutationObserver(lookAtView).observe(sidebar, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ['aria-current'],
    });
    lookAtView();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchSidebar, { once: true });
  else watchSidebar();
}
