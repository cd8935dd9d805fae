// The offer to start the game in safe mode after it crashed while starting up.
import { launcherApi } from '../bridge/api';

export interface SafeModeOffer {
  isVisible(): boolean;
  markVisible(): void;
  refreshPending(): Promise<void>;
  /** Called by a render that shows the offer; reports it once per showing. */
  noteSurfaced(): void;
  accept(): Promise<void>;
  dismiss(): void;
}

export function createSafeModeOffer(rerender: () => void, alive: () => boolean): SafeModeOffer {
  let visible = false;
  let surfaced = false;
  const ignore = () => {};

  const offer: SafeModeOffer = {
    isVisible: () => visible,
    markVisible() {
      visible = true;
      surfaced = false;
    },
    async refreshPending() {
      if (visible) return;
      let pending = false;
      try {
        pending = (await launcherApi.safeModeOfferPending()) === true;
      } catch {
        pending = false;
      }
      if (!pending || !alive() || visible) return;
      offer.markVisible();
      rerender();
    },
    noteSurfaced() {
      if (surfaced) return;
      surfaced = true;
      launcherApi.emitSafeModeOffered().catch(ignore);
    },
    async accept() {
      try {
        await launcherApi.setSafeModeRhi('dx11');
        await launcherApi.clearSafeModeOffer();
      } catch {
        // The toast stays so the user can try again.
        return;
      }
      if (!alive()) return;
      visible = false;
      rerender();
      launcherApi.emitSafeModeResponse(true).catch(ignore);
    },
    dismiss() {
      visible = false;
      rerender();
      launcherApi.clearSafeModeOffer().catch(ignore);
      launcherApi.emitSafeModeResponse(false).catch(ignore);
    },
  };
  return offer;
}
