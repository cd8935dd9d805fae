// Uncaught script errors go to the native log. A failing report is dropped:
// it must never raise another report.
import { launcherApi } from '../bridge/api';

function position(value: unknown): number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 0 && value < 2 ** 32 ? value : 0;
}

function stackOf(value: unknown): string | null {
  if (typeof value === 'object' && value !== null) {
    const stack = (value as { stack?: unknown }).stack;
    if (typeof stack === 'string') return stack;
  }
  return null;
}

function reasonText(reason: unknown): string {
  try {
    return String(reason);
  } catch {
    return '[object Object]';
  }
}

export function report(message: string, source: string, line: unknown, column: unknown, stack: string | null, fatal: boolean): void {
  try {
    launcherApi
      .logFrontendError(message, source, position(line), position(column), stack, fatal)
      .catch(() => {});
  } catch {
    // The bridge itself is gone; nothing left to tell.
  }
}

export function installErrorReports(target: Window = window): void {
  target.addEventListener('error', (event: ErrorEvent) => {
    report(
      typeof event.message === 'string' ? event.message : reasonText(event.error),
      typeof event.filename === 'string' ? event.filename : '',
      event.lineno,
      event.colno,
      stackOf(event.error),
      false,
    );
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    report(reasonText(event.reason), 'unhandledrejection', 0, 0, stackOf(event.reason), true);
  });
}
