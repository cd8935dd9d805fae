// The sign-in card: one browser sign-in at a time, and only the answer of the
// latest attempt counts.
import { launcherApi } from '../bridge/api';
import type { UserDto } from '../bridge/types';
import { errorText } from '../text/errors';
import { element, html, onAction, render, type Markup } from '../ui/html';
import { iconSvg } from '../ui/icons';

export interface SignInCard {
  readonly element: HTMLElement;
}

interface CardState {
  pending: boolean;
  error: string | null;
  attempt: number;
}

function emblem(): Markup {
  return html`<div class="card-emblem">${iconSvg('mail', 28)}</div>`;
}

function idleView(state: CardState): Markup {
  return html`${emblem()}
    <h1 class="card-title">Sign in to Moonharbor</h1>
    <p class="card-line">Sign in or create your account on the website — by email or Patreon. You'll land right back here, and your Tech Demo progress can carry over.</p>
    ${state.error !== null ? html`<p class="card-error selectable" role="alert">${state.error}</p>` : ''}
    <div class="card-buttons">
      <button type="button" class="button primary" data-action="sign-in">${iconSvg('log-in', 18)}<span>Sign In</span></button>
      <button type="button" class="button secondary" data-action="create-account">${iconSvg('user-plus', 18)}<span>Create Account</span></button>
    </div>
    <p class="card-footnote">A browser window will open so you can sign in securely.</p>`;
}

function pendingView(): Markup {
  return html`${emblem()}
    <h1 class="card-title">Continue in your browser</h1>
    <p class="card-line">Your browser is open so you can finish signing in. Complete it there, then return here. This window updates automatically.</p>
    <p class="card-status" role="status">${iconSvg('loader-circle', 16)}<span>Waiting for you to finish in the browser…</span></p>
    <div class="card-buttons">
      <button type="button" class="button secondary" data-action="cancel">Cancel</button>
    </div>`;
}

export function createSignInCard(onSignedIn: (user: UserDto) => void): SignInCard {
  const root = element(html`<section class="signin-card" aria-label="Sign in"></section>`);
  const state: CardState = { pending: false, error: null, attempt: 0 };
  const rerender = () => render(root, state.pending ? pendingView() : idleView(state));

  const start = async () => {
    if (state.pending) return;
    state.pending = true;
    state.error = null;
    const attempt = ++state.attempt;
    rerender();
    try {
      const user = await launcherApi.beginBrowserLogin();
      if (attempt !== state.attempt) return;
      onSignedIn(user);
    } catch (error) {
      if (attempt !== state.attempt) return;
      state.pending = false;
      state.error = errorText(error);
      rerender();
    }
  };

  const cancel = () => {
    state.attempt++;
    launcherApi.cancelBrowserLogin().catch(() => {});
    state.pending = false;
    state.error = null;
    rerender();
  };

  onAction(root, (action) => {
    if (action === 'sign-in' || action === 'create-account') void start();
    else if (action === 'cancel') cancel();
  });
  rerender();
  return { element: root };
}
