// Helpers for tests of pure views: what a reader sees of markup, and a
// panel input with nothing known yet.
import { channelOptions } from '../../src/dashboard/model';
import type { PanelInput } from '../../src/dashboard/panel';

/** The text a reader sees: tags dropped, entities decoded, white space collapsed. */
export function visible(markup: string): string {
  return markup
    .replace(/<svg[\s\S]*?<\/svg>/g, '')
    .replace(/<[^>]+>/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&amp;/g, '&')
    .replace(/\s+/g, ' ')
    .trim();
}


/** The demo's panel input on "stable" with no sizes and no rate. */
export function panelInput(over: Partial<PanelInput> & Pick<PanelInput, 'phase'>): PanelInput {
  return {
    targetSku: 'moonharbor.demo',
    targetChannel: 'stable',
    channelOptions: channelOptions(['stable'], null),
    rate: null,
    installedBytes: null,
    updateBytes: null,
    downloadBytes: null,
    ...over,
  };
}
