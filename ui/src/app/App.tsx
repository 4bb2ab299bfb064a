import { router } from './navigation';
import { TopBar } from './TopBar';
import { StatusBar } from './StatusBar';
import { PageHost } from './PageHost';
import { InstallationProgress } from '../setup/InstallationProgress';

// The root: a column filling the window. The bars frame the page unless the
// route hides them; the installation widget is always present.
export function App() {
  const route = router.route.value;
  // An address outside the table still gets the bars, with an empty main area.
  const bars = router.current.value !== null && !route?.hideAppChrome;
  return (
    <div class="app-root">
      {bars && <TopBar />}
      <main class="app-main" data-testid="app-main">
        <PageHost route={route} />
      </main>
      {bars && <StatusBar />}
      <div class="installation-slot" data-testid="installation-slot">
        <InstallationProgress />
      </div>
    </div>
  );
}
