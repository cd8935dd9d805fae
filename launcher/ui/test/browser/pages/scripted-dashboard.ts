// Stands in for the dashboard module in the scripted build of the page, so a
// test can drive the shell's side of the dashboard contract by hand.
import type { Dashboard, DashboardFactory, DashboardHandlers, DashboardOptions } from '../../../src/dashboard/contract';

export interface ScriptedDashboard {
  handlers: DashboardHandlers;
  options: DashboardOptions;
  operations: string[];
  alive: boolean;
}

declare global {
  interface Window {
    __dashboards: ScriptedDashboard[];
  }
}

window.__dashboards = [];

export const createDashboard: DashboardFactory = (handlers, options) => {
  const record: ScriptedDashboard = { handlers, options, operations: [], alive: true };
  window.__dashboards.push(record);
  const element = document.createElement('section');
  element.className = `dashboard scripted${options.anonymous ? ' anonymous' : ''}`;
  element.setAttribute('aria-label', 'Dashboard');
  const note = (operation: string) => () => {
    record.operations.push(operation);
  };
  const dashboard: Dashboard = {
    element,
    openSettings: note('openSettings'),
    closeSettings: note('closeSettings'),
    logout: async () => {
      record.operations.push('logout');
    },
    promptLauncherUpdate: note('promptLauncherUpdate'),
    checkLauncherUpdateNow: note('checkLauncherUpdateNow'),
    teardown: () => {
      record.operations.push('teardown');
      record.alive = false;
      element.remove();
    },
  };
  return dashboard;
};
