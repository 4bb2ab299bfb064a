import { t } from '../i18n';

// Shown for a page that has not been built yet: its name from the catalogs.
export function PlaceholderPage({ titleKey }: { titleKey: string }) {
  return (
    <section class="placeholder-page">
      <h1>{t(titleKey)}</h1>
    </section>
  );
}
