// A dashboard that fills the area and does nothing but sign out. It stands in
// until the real one exists.
import { launcherApi } from '../bridge/api';
import { isCodedError } from '../text/errors';
import { element, html } from '../ui/html';
import type { DashboardFactory } from './contract';

export const createPlaceholderDashboard: DashboardFactory = (handlers, options) => {
  const root = element(
    html`<section class="dashboard${options.anonymous ? ' anonymous' : ''}" aria-label="Dashboard"></section>`,
  );
  let tornDown = false;
  const teardown = () => {
    tornDown = true;
    root.remove();
  };
  return {
    element: root,
    openSettings() {},
    closeSettings() {},
    async logout() {
      try {
        await launcherApi.logout();
      } catch (error) {
        // The native side keeps the session while an operation holds the slot.
        if (isCodedError(error) && error.code === 'install_in_progress') return;
      }
      if (tornDown) return;
      teardown();
      handlers.onSignedOut();
    },
    promptLauncherUpdate() {},
    checkLauncherUpdateNow() {},
    teardown,
  };
};
