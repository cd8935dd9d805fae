// The shell's own calls that the page makes besides `launcherApi`, all on the
// page's one window.
import { invoke, listen, MAIN_WINDOW, WINDOW_RESIZED_EVENT, type Unlisten } from './transport';

export type ResizeDirection =
  | 'North'
  | 'South'
  | 'East'
  | 'West'
  | 'NorthEast'
  | 'NorthWest'
  | 'SouthEast'
  | 'SouthWest';

export const RESIZE_DIRECTIONS: readonly ResizeDirection[] = [
  'North',
  'South',
  'East',
  'West',
  'NorthEast',
  'NorthWest',
  'SouthEast',
  'SouthWest',
];

export const appWindow = {
  minimize: () => invoke<null>('plugin:window|minimize', { label: MAIN_WINDOW }),
  close: () => invoke<null>('plugin:window|close', { label: MAIN_WINDOW }),
  startResizeDragging: (direction: ResizeDirection) =>
    invoke<null>('plugin:window|start_resize_dragging', { label: MAIN_WINDOW, value: direction }),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized', { label: MAIN_WINDOW }),
  onResized: (handler: () => void): Promise<Unlisten> =>
    listen(WINDOW_RESIZED_EVENT, () => handler(), { kind: 'Window', label: MAIN_WINDOW }),
};

export const appVersion = () => invoke<string>('plugin:app|version', {});
