import { createDashboard } from './dashboard/dashboard';
import { startShell } from './shell/app';
import { installErrorReports } from './shell/error-reports';
import { setupWindowChrome } from './shell/window-chrome';

installErrorReports();

function start(): void {
  setupWindowChrome();
  startShell(createDashboard);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
