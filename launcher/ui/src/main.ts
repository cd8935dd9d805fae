import { createPlaceholderDashboard } from './dashboard/placeholder';
import { startShell } from './shell/app';
import { installErrorReports } from './shell/error-reports';
import { setupWindowChrome } from './shell/window-chrome';

installErrorReports();

function start(): void {
  setupWindowChrome();
  startShell(createPlaceholderDashboard);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
