export function App() {
  return <div class="app-shell">Pellix</div>;
}
