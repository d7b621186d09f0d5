import { Spin } from 'antd';
import { lazy, Suspense, useEffect } from 'react';
import { Navigate, Route, Routes, useLocation, useNavigate } from 'react-router-dom';
import { setAuthLostHandler } from './api/client';
import { getToken } from './api/session';
import DemoBanner from './components/DemoBanner';
import ErrorBoundary from './components/ErrorBoundary';
import Home from './pages/Home';

// Everything behind the login is loaded on demand, so the start page stays small.
const Login = lazy(() => import('./pages/Login'));
const AdminLayout = lazy(() => import('./pages/admin/AdminLayout'));
const Dashboard = lazy(() => import('./pages/admin/Dashboard'));
const KnowledgeBase = lazy(() => import('./pages/admin/KnowledgeBase'));
const Words = lazy(() => import('./pages/admin/Words'));
const StopWords = lazy(() => import('./pages/admin/StopWords'));
const AiSetup = lazy(() => import('./pages/admin/AiSetup'));
const HitTest = lazy(() => import('./pages/admin/HitTest'));
const LandingSetup = lazy(() => import('./pages/admin/LandingSetup'));
const About = lazy(() => import('./pages/admin/About'));
const Profile = lazy(() => import('./pages/admin/Profile'));
const NotFound = lazy(() => import('./pages/NotFound'));

export function PageSpin() {
  return (
    <div className="page-spin">
      <Spin size="large" />
    </div>
  );
}

function RequireLogin({ children }: { children: JSX.Element }) {
  const loc = useLocation();
  if (!getToken()) {
    const back = loc.pathname + loc.search;
    return <Navigate to={'/login?redirect=' + encodeURIComponent(back)} replace />;
  }
  return children;
}

export default function App() {
  const navigate = useNavigate();
  useEffect(() => {
    setAuthLostHandler(() => {
      const back = window.location.pathname + window.location.search;
      if (window.location.pathname === '/login') return;
      navigate('/login?redirect=' + encodeURIComponent(back) + '&expired=1', { replace: true });
    });
  }, [navigate]);

  return (
    <ErrorBoundary>
      <DemoBanner />
      <Suspense fallback={<PageSpin />}>
        <Routes>
          <Route path="/" element={<Home />} />
          <Route path="/login" element={<Login />} />
          <Route
            path="/private"
            element={
              <RequireLogin>
                <AdminLayout />
              </RequireLogin>
            }
          >
            <Route index element={<Navigate to="/private/dashboard" replace />} />
            <Route path="dashboard" element={<Dashboard />} />
            <Route path="knowledgebase" element={<KnowledgeBase />} />
            <Route path="hittest" element={<HitTest />} />
            <Route path="nlp" element={<Navigate to="/private/nlp/word" replace />} />
            <Route path="nlp/word" element={<Words />} />
            <Route path="nlp/stopword" element={<StopWords />} />
            <Route path="options" element={<Navigate to="/private/options/aisetup" replace />} />
            <Route path="options/aisetup" element={<AiSetup />} />
            <Route path="options/landingPageSetup" element={<LandingSetup />} />
            <Route path="my/about" element={<About />} />
            <Route path="my/profile" element={<Profile />} />
            <Route path="*" element={<NotFound inside />} />
          </Route>
          <Route path="*" element={<NotFound />} />
        </Routes>
      </Suspense>
    </ErrorBoundary>
  );
}
