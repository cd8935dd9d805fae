// The notice that stands in front of everything while this launcher is below
// the published minimum version.
import { launcherApi } from '../bridge/api';
import type { LauncherUpdateStatus } from '../bridge/types';
import { errorText } from '../text/errors';
import { element, html, onAction } from '../ui/html';
import { iconSvg } from '../ui/icons';

export interface FloorNoticeInput {
  minimum: string;
  current: string;
  message?: string | null | undefined;
  update: LauncherUpdateStatus;
}

export function floorBody(input: FloorNoticeInput): string {
  const message = typeof input.message === 'string' ? input.message.trim() : '';
  if (message !== '') return message;
  return `A required launcher update is needed to continue. Moonharbor Launcher ${input.minimum} or newer is required (you have ${input.current}).`;
}

export function createFloorNotice(input: FloorNoticeInput, onRetry: () => void): HTMLElement {
  const available = input.update.kind === 'available';
  const root = element(html`<div class="floor-overlay">
    <div class="floor-dialog" role="dialog" aria-modal="true" aria-labelledby="floor-title" aria-describedby="floor-body">
      <div class="floor-emblem">${iconSvg('triangle-alert', 28)}</div>
      <h1 id="floor-title" class="card-title">Update required</h1>
      <p id="floor-body" class="floor-body selectable">${floorBody(input)}</p>
      <p class="floor-error selectable" role="alert" hidden></p>
      ${
        available
          ? html`<button type="button" class="button primary" data-action="update">Update launcher</button>`
          : html`<p class="floor-note">This update isn't available for your system yet. Please try again in a little while.</p>
              <button type="button" class="button primary" data-action="retry">Retry</button>`
      }
    </div>
  </div>`);
  const errorLine = root.querySelector<HTMLElement>('.floor-error')!;

  const update = async (button: HTMLButtonElement) => {
    button.disabled = true;
    button.textContent = 'Updating…';
    errorLine.hidden = true;
    try {
      await launcherApi.installLauncherUpdate();
      // The launcher normally restarts into the update before this answers.
      errorLine.textContent = 'The update could not be completed. Please try again.';
    } catch (error) {
      errorLine.textContent = errorText(error);
    }
    errorLine.hidden = false;
    button.disabled = false;
    button.textContent = 'Update launcher';
  };

  onAction(root, (action, target) => {
    if (action === 'update') void update(target as HTMLButtonElement);
    else if (action === 'retry') onRetry();
  });
  return root;
}
