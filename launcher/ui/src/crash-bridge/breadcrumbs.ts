// The script's own breadcrumbs: the most recent ones, oldest first.

export type BreadcrumbLevel = 'debug' | 'info' | 'warning' | 'error';

export interface Breadcrumb {
  timestamp: string;
  type: string;
  category: string;
  level: BreadcrumbLevel;
  message?: string;
  data?: Record<string, string>;
}

export const MAX_BREADCRUMBS = 100;

export class BreadcrumbRing {
  private readonly items: Breadcrumb[] = [];

  constructor(private readonly limit: number = MAX_BREADCRUMBS) {}

  add(crumb: Breadcrumb): void {
    this.items.push(crumb);
    if (this.items.length > this.limit) this.items.splice(0, this.items.length - this.limit);
  }

  values(): Breadcrumb[] {
    return this.items.slice();
  }
}
