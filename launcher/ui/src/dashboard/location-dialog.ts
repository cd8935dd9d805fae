// The install location dialog's interface. Until the dialog itself exists,
// opening it starts the install at once in the default location.

export interface InstallDialogSpec {
  dir: string;
  freeBytes: number | null;
  totalBytes: number | null;
  requiredBytes: number | null;
}

export interface LocationDialogHost {
  targetSku(): string | null;
  startInstall(): Promise<boolean>;
}

export interface LocationDialog {
  readonly spec: InstallDialogSpec | null;
  isOpen(): boolean;
  open(): void;
  confirm(): void;
  close(): void;
  chooseLocation(): Promise<void>;
}

export function createLocationDialog(host: LocationDialogHost): LocationDialog {
  return {
    spec: null,
    isOpen: () => false,
    open() {
      if (host.targetSku() === null) return;
      void host.startInstall();
    },
    confirm() {
      void host.startInstall();
    },
    close() {},
    async chooseLocation() {},
  };
}
