// `iconSvg`: the interface's icons, taken from the Lucide and Simple Icons
// packages when the page is built.
import { siDiscord, siPatreon } from 'simple-icons';
import arrowBigDownDashSvg from 'lucide-static/icons/arrow-big-down-dash.svg?raw';
import arrowLeftSvg from 'lucide-static/icons/arrow-left.svg?raw';
import arrowUpSvg from 'lucide-static/icons/arrow-up.svg?raw';
import checkSvg from 'lucide-static/icons/check.svg?raw';
import circleArrowUpSvg from 'lucide-static/icons/circle-arrow-up.svg?raw';
import circleHelpSvg from 'lucide-static/icons/circle-help.svg?raw';
import circleXSvg from 'lucide-static/icons/circle-x.svg?raw';
import copySvg from 'lucide-static/icons/copy.svg?raw';
import gaugeSvg from 'lucide-static/icons/gauge.svg?raw';
import circleCheckBigSvg from 'lucide-static/icons/circle-check-big.svg?raw';
import heartSvg from 'lucide-static/icons/heart.svg?raw';
import logInSvg from 'lucide-static/icons/log-in.svg?raw';
import usersSvg from 'lucide-static/icons/users.svg?raw';
import downloadSvg from 'lucide-static/icons/download.svg?raw';
import externalLinkSvg from 'lucide-static/icons/external-link.svg?raw';
import folderOpenSvg from 'lucide-static/icons/folder-open.svg?raw';
import houseSvg from 'lucide-static/icons/house.svg?raw';
import loaderCircleSvg from 'lucide-static/icons/loader-circle.svg?raw';
import lockOpenSvg from 'lucide-static/icons/lock-open.svg?raw';
import lockSvg from 'lucide-static/icons/lock.svg?raw';
import logOutSvg from 'lucide-static/icons/log-out.svg?raw';
import mailSvg from 'lucide-static/icons/mail.svg?raw';
import megaphoneSvg from 'lucide-static/icons/megaphone.svg?raw';
import minusSvg from 'lucide-static/icons/minus.svg?raw';
import playSvg from 'lucide-static/icons/play.svg?raw';
import refreshCwSvg from 'lucide-static/icons/refresh-cw.svg?raw';
import settingsSvg from 'lucide-static/icons/settings.svg?raw';
import sparkleSvg from 'lucide-static/icons/sparkle.svg?raw';
import sparklesSvg from 'lucide-static/icons/sparkles.svg?raw';
import starSvg from 'lucide-static/icons/star.svg?raw';
import trash2Svg from 'lucide-static/icons/trash-2.svg?raw';
import triangleAlertSvg from 'lucide-static/icons/triangle-alert.svg?raw';
import wrenchSvg from 'lucide-static/icons/wrench.svg?raw';
import userPlusSvg from 'lucide-static/icons/user-plus.svg?raw';
import xSvg from 'lucide-static/icons/x.svg?raw';
import { trusted, type Markup } from './html';

const LUCIDE_SOURCES = {
  'arrow-big-down-dash': arrowBigDownDashSvg,
  'arrow-left': arrowLeftSvg,
  'arrow-up': arrowUpSvg,
  'check': checkSvg,
  'circle-arrow-up': circleArrowUpSvg,
  'circle-help': circleHelpSvg,
  'circle-x': circleXSvg,
  'copy': copySvg,
  'gauge': gaugeSvg,
  'circle-check-big': circleCheckBigSvg,
  'heart': heartSvg,
  'log-in': logInSvg,
  'users': usersSvg,
  'download': downloadSvg,
  'external-link': externalLinkSvg,
  'folder-open': folderOpenSvg,
  'house': houseSvg,
  'loader-circle': loaderCircleSvg,
  'lock-open': lockOpenSvg,
  'lock': lockSvg,
  'log-out': logOutSvg,
  'mail': mailSvg,
  'megaphone': megaphoneSvg,
  'minus': minusSvg,
  'play': playSvg,
  'refresh-cw': refreshCwSvg,
  'settings': settingsSvg,
  'sparkle': sparkleSvg,
  'sparkles': sparklesSvg,
  'star': starSvg,
  'trash-2': trash2Svg,
  'triangle-alert': triangleAlertSvg,
  'wrench': wrenchSvg,
  'user-plus': userPlusSvg,
  'x': xSvg,
} as const;

export type LucideName = keyof typeof LUCIDE_SOURCES;
export const LUCIDE_ICONS = Object.keys(LUCIDE_SOURCES) as LucideName[];

export type IconName = LucideName | 'discord' | 'patreon';

// The shapes inside each Lucide file's <svg> element.
const lucideShapes = new Map<string, string>();
for (const [name, source] of Object.entries(LUCIDE_SOURCES)) {
  const inner = /<svg[^>]*>([\s\S]*?)<\/svg>/.exec(source)?.[1] ?? '';
  lucideShapes.set(name, inner.replace(/\s*\n\s*/g, ''));
}

const brandPaths: Record<'discord' | 'patreon', string> = { discord: siDiscord.path, patreon: siPatreon.path };

/** An inline icon `size` px square on a 24-unit grid, in the current text colour, hidden from screen readers. */
export function iconSvg(name: IconName, size = 20): Markup {
  const common = `xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 24 24" aria-hidden="true" focusable="false" class="icon icon-${name}"`;
  if (name === 'discord' || name === 'patreon') {
    return trusted(`<svg ${common} fill="currentColor"><path d="${brandPaths[name]}"/></svg>`);
  }
  const shapes = lucideShapes.get(name);
  if (shapes === undefined) throw new Error(`unknown icon ${name}`);
  return trusted(
    `<svg ${common} fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${shapes}</svg>`,
  );
}
